/*
 * Tests for the Stratum message layer. Each line fed to parse_request is in object or
 * three-element array form, and for every accepted line the reply built by StratumResponse::ok
 * must echo the request id's exact source text. The other tests pin the writers' output, the
 * positional reading of submit and subscribe parameters, and the profile names derived from a
 * chain id.
 */
#include <gtest/gtest.h>

#include "stratum/messages.hpp"

namespace {

using namespace corvane::stratum;

TEST(StratumMessages, RequestFormsAndRefusals) {
  struct Case {
    std::string line;
    bool ok;
    std::string id;  // the reply's id member when read
  };
  // A missing or null id replies as null. Otherwise the id's own text is kept, so
  // 18446744073709551616 (one past the u64 maximum), -2E+3 and -0 come back verbatim. Whitespace
  // inside an id is dropped but 1.50 stays 1.50, and an "id" nested in params is not taken.
  // Refused lines include one with no params, a non-string method, a duplicate id, arrays of two
  // or four elements, trailing text and a bare string. Params nested 127 brackets deep parse but
  // 128 do not, and a 64 KiB run of '[' is refused.
  const std::vector<Case> cases = {
      {R"({"method":"mining.authorize","params":["w"]})", true, "null"},
      {R"({"id":null,"method":"mining.authorize","params":["w"]})", true, "null"},
      {R"({"id":18446744073709551615,"jsonrpc":"2.0","method":"m","params":null})", true, "18446744073709551615"},
      {R"({"id":"abc","method":"m","params":[]})", true, R"("abc")"},
      {R"({"id":{"z":1,"a":[2]},"method":"m","params":[]})", true, R"({"z":1,"a":[2]})"},
      {R"([3,"mining.authorize",["w"]])", true, "3"},
      // The id's own text comes back, whatever a number reader would make of it.
      {R"({"id":18446744073709551616,"method":"m","params":[]})", true, "18446744073709551616"},
      {R"({"id":-2E+3,"method":"m","params":[]})", true, "-2E+3"},
      {R"({"id":-0,"method":"m","params":[]})", true, "-0"},
      {R"({"method":"m","params":{"id":5},"id" : [ 1.50 , "a b" ] })", true, R"([1.50,"a b"])"},
      {R"({"\u0069d":1e2,"method":"m","params":[]})", true, "1e2"},
      {R"({"id":"a\"}\u0041","method":"m","params":[]})", true, R"("a\"}\u0041")"},
      {R"( [ 1.0 ,"m",[]])", true, "1.0"},
      {"{\"id\":1,\"method\":\"m\",\"params\":[]}  \t", true, "1"},
      {R"({"id":5,"method":"mining.submit"})", false, ""},
      {R"({"id":5,"method":7,"params":[]})", false, ""},
      {R"({"id":1,"id":2,"method":"m","params":[]})", false, ""},
      {R"([3,"m"])", false, ""},
      {R"([3,"m",[],4])", false, ""},
      {R"({"id":1,"method":"m","params":[]} x)", false, ""},
      {"\"text\"", false, ""},
      {"{\"id\":1,\"method\":\"m\",\"params\":" + std::string(128, '[') + std::string(128, ']') + "}", false, ""},
      {"{\"id\":1,\"method\":\"m\",\"params\":" + std::string(127, '[') + std::string(127, ']') + "}", true, "1"},
      {std::string(64 << 10, '['), false, ""},
  };
  for (const auto& c : cases) {
    const auto r = parse_request(c.line);
    // ASSERT ends the loop at the first mismatch, and substr(0, 80) keeps the 64 KiB case from
    // flooding the failure message.
    ASSERT_EQ(r.ok(), c.ok) << c.line.substr(0, 80);
    if (!c.ok) continue;
    const std::string reply = StratumResponse::ok(*r, true).to_json();
    // The expected text also fixes member order: id, then result, then error.
    EXPECT_EQ(reply, R"({"id":)" + c.id + R"(,"result":true,"error":null})") << c.line.substr(0, 80);
  }
  // In array form, element 1 becomes the method and element 2 the params.
  const auto arr = parse_request(R"([3,"mining.authorize",["w"]])").value();
  EXPECT_EQ(arr.method, "mining.authorize");
  EXPECT_EQ(arr.params.dump(), R"(["w"])");
}

TEST(StratumMessages, Writers) {
  // err writes the error as [code, message, null], and a std::nullopt id is written as null.
  EXPECT_EQ(StratumResponse::err(Json(7), 21, "stale share").to_json(),
            R"({"id":7,"result":null,"error":[21,"stale share",null]})");
  EXPECT_EQ(StratumResponse::err(std::nullopt, 20, "unknown method").to_json(),
            R"({"id":null,"result":null,"error":[20,"unknown method",null]})");
  // The difficulty is written as a plain integer, so the u64 maximum survives without rounding.
  EXPECT_EQ(SetDifficulty{18446744073709551615ull}.to_json(),
            R"({"id":null,"method":"mining.set_difficulty","params":[18446744073709551615]})");
  EXPECT_EQ(notify_json(Json::array({"j1", true})), R"({"id":null,"method":"mining.notify","params":["j1",true]})");
  // Invalid UTF-8 is replaced, never thrown.
  const std::string bad = StratumResponse::err(Json("a\xff"), 20, "b\xc3").to_json();
  // The lone 0xff byte and the truncated 0xc3 each become U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(bad, "{\"id\":\"a\xef\xbf\xbd\",\"result\":null,\"error\":[20,\"b\xef\xbf\xbd\",null]}");
}

TEST(StratumMessages, SubmitAndSubscribeParams) {
  // Six positional strings are taken in order, and the sixth becomes vporam_final_mix.
  const auto six = parse_submit_params(Json::parse(R"(["w.r","j","00000001","5f","1a","ff"])"));
  ASSERT_TRUE(six);
  EXPECT_EQ(six->worker, "w.r");
  EXPECT_EQ(six->vporam_final_mix, "ff");
  EXPECT_TRUE(parse_submit_params(Json::parse(R"(["","","","","",""])")));
  // Five or seven elements, a non-string element or an object are all refused.
  for (const char* bad : {R"(["a","b","c","d","e"])", R"(["a","b","c","d","e","f","g"])", R"(["a","b","c",4,"e","f"])",
                          R"({"a":1})"}) {
    EXPECT_FALSE(parse_submit_params(Json::parse(bad))) << bad;
  }
  // An object is refused, while an empty array gives default SubscribeParams.
  EXPECT_FALSE(parse_subscribe_params(Json::parse("{}")));
  EXPECT_EQ(parse_subscribe_params(Json::parse("[]")), SubscribeParams{});
  EXPECT_EQ(parse_subscribe_params(Json::parse(R"(["corvane-miner/1.0"])"))->agent, "corvane-miner/1.0");
  // A field of the wrong type, such as agent 42 or a numeric genesis_hash or chain_id, comes back
  // as std::nullopt; it does not fail the whole parse.
  const auto profiled = parse_subscribe_params(Json::parse(R"([42,null,{"chain_id":"c","genesis_hash":7}])"));
  EXPECT_EQ(profiled->agent, std::nullopt);
  EXPECT_EQ(profiled->chain_id, "c");
  EXPECT_EQ(profiled->genesis_hash, std::nullopt);
  EXPECT_EQ(parse_subscribe_params(Json::parse(R"(["a",null,{"chain_id":5}])"))->chain_id, std::nullopt);
}

TEST(StratumMessages, Profiles) {
  // corvane-testnet and corvane-v1 map to fixed names, while other ids such as x follow
  // "<id>-profile-v1" and "<id>-stratum-v1".
  EXPECT_EQ(expected_network_profile("corvane-testnet"), "corvane-testnet-legacy-profile-v1");
  EXPECT_EQ(expected_stratum_profile("corvane-testnet"), "corvane-testnet-stratum-v1");
  EXPECT_EQ(expected_network_profile("corvane-v1"), "corvane-v1-testnet-profile-v1");
  EXPECT_EQ(expected_stratum_profile("corvane-v1"), "corvane-v1-testnet-stratum-v1");
  EXPECT_EQ(expected_network_profile("corvane-mainnet"), "corvane-mainnet-profile-v1");
  EXPECT_EQ(expected_network_profile("x"), "x-profile-v1");
  EXPECT_EQ(expected_stratum_profile("x"), "x-stratum-v1");
}

}  // namespace
