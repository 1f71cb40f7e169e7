// A scriptable JavaScript libp2p peer for the interop tests (test-only).
//
//   node peer.mjs --seed <64 hex> (--listen | --dial <multiaddr>) [--steps a,b,...]
//
// Prints one JSON line per observation on stdout:
//   {"event":"started","peer":"12D3KooW…","addrs":[…]}
//   {"event":"connection","peer":"…","direction":"inbound"|"outbound"}
//   {"event":"step","name":"…","ok":true|false,"detail":"…"}
//   {"event":"done"}
// Steps run on the first connection, in order:
//   open-unknown   open a stream for a protocol the other side lacks (expects "na")
//   wait-ms:<n>    wait n milliseconds (yamux keep-alive pings run meanwhile)
//   check-open     the connection is still open
//   identify       the result of identifying the other side (which the
//                  identify service does on every new connection); detail
//                  holds its protocol and agent versions, protocols and
//                  listen addresses
//   ping           ping the other side; detail holds the round-trip time
//   gossip-wait-sub:<topic>         the other side is subscribed to the topic and
//                                   our stream to it is open
//   gossip-publish:<topic>:<hex>    publish (strictly signed); detail holds
//                                   the number of recipients
//   gossip-wait-msg:<topic>         a gossip message on the topic arrived
//                                   (within 60 s); detail holds it as printed
//   gossip-junk:<topic>:<max>       publish distinct payloads that decode as
//                                   nothing, one every 300 ms, until the
//                                   connection closes or <max> were sent;
//                                   ok when it closed, detail {published}
//   wait-closed:<ms>                ok when the connection closes within <ms>
//   redial:<ms>                     dial the --dial address again; ok when a
//                                   connection opens and is still open <ms>
//                                   later, detail the dial error or status
// --gossip <topic,topic> runs gossipsub, subscribed to those topics, and prints
//   {"event":"gossip-subscription","peer":"…","topic":"…","subscribe":true|false}
//   {"event":"gossip-message","topic":"…","from":"…","source":"…","data":"<hex>",
//    "signed":true|false}
//   bs-headers:<from>:<count>  a block-sync GetHeaders exchange; detail holds
//                  the answer's tag, header count and body (hex)
//   bs-block:<64 hex>          a block-sync GetBlock exchange, detail as above
//   bs-no-halfclose            GetHeaders(0, 1) without closing our side
//   bs-oversized   a request frame announcing 2^32-1 bytes, then nothing;
//                  ok when the stream ends without an answer
// --bs-protocol <id> names the block-sync protocol (default
// "/corvane/corvane-testnet/block-sync/1"); with --bs-answer <hex> we serve it,
// printing {"event":"request","body":"<hex>"} for each request and answering
// with the given bytes (a whole frame); with --bs-serve empty we serve a peer
// that has nothing: header requests get an empty header list, block requests
// NotFound (requests printed likewise).
// --protocol-version <text> sets the protocol version our identify sends.
// The process exits after its steps, or after --timeout-ms (default 120000);
// with --until-sigint it stays (connected, serving, gossiping) after its steps
// until SIGINT, still bounded by --timeout-ms.

// Node 20 lacks Promise.withResolvers, which the libp2p packages use; it must
// exist before they load, hence the dynamic imports below.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function () {
    let resolve, reject
    const promise = new this((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}

const { createLibp2p } = await import('libp2p')
const { tcp } = await import('@libp2p/tcp')
const { noise } = await import('@chainsafe/libp2p-noise')
const { yamux } = await import('@chainsafe/libp2p-yamux')
const { ping } = await import('@libp2p/ping')
const { identify } = await import('@libp2p/identify')
const { generateKeyPairFromSeed } = await import('@libp2p/crypto/keys')
const { multiaddr } = await import('@multiformats/multiaddr')
const { gossipsub } = await import('@libp2p/gossipsub')

const args = process.argv.slice(2)
const opt = (name) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : undefined }
const print = (o) => process.stdout.write(JSON.stringify(o) + '\n')

const seed = Buffer.from(opt('--seed') ?? '00'.repeat(32), 'hex')
const steps = (opt('--steps') ?? '').split(',').filter(Boolean)
const timeoutMs = Number(opt('--timeout-ms') ?? 120000)
const gossipTopics = (opt('--gossip') ?? '').split(',').filter(Boolean)
const gossipReceived = []
setTimeout(() => { print({ event: 'timeout' }); process.exit(3) }, timeoutMs).unref()

const node = await createLibp2p({
  privateKey: await generateKeyPairFromSeed('Ed25519', seed),
  addresses: { listen: args.includes('--listen') ? ['/ip4/127.0.0.1/tcp/0'] : [] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux({ keepAliveInterval: 500 })],
  services: {
    ping: ping(),
    identify: identify(),
    ...(gossipTopics.length > 0 ? { pubsub: gossipsub({ globalSignaturePolicy: 'StrictSign' }) } : {}),
  },
})

if (gossipTopics.length > 0) {
  const pubsub = node.services.pubsub
  pubsub.addEventListener('subscription-change', (e) => {
    for (const s of e.detail.subscriptions) {
      print({ event: 'gossip-subscription', peer: e.detail.peerId.toString(), topic: s.topic, subscribe: s.subscribe })
    }
  })
  pubsub.addEventListener('gossipsub:message', (e) => {
    const { propagationSource, msg } = e.detail
    const line = {
      event: 'gossip-message', topic: msg.topic, from: msg.from?.toString(), source: propagationSource.toString(),
      data: Buffer.from(msg.data).toString('hex'), signed: msg.type === 'signed',
    }
    gossipReceived.push(line)
    print(line)
  })
  for (const t of gossipTopics) pubsub.subscribe(t)
}

// --- block-sync frames: a 4-byte big-endian length, then the body ---
const bsProtocol = opt('--bs-protocol') ?? '/corvane/corvane-testnet/block-sync/1'
const toBytes = (c) => (c instanceof Uint8Array ? c : c.subarray())
const hex = (b) => Buffer.from(b).toString('hex')
const frame = (body) => {
  const out = Buffer.alloc(4 + body.length)
  out.writeUInt32BE(body.length, 0)
  Buffer.from(body).copy(out, 4)
  return out
}
// Exactly one frame's body; throws when the stream ends first.
async function readFrame (stream) {
  let buf = Buffer.alloc(0)
  for await (const chunk of stream) {
    buf = Buffer.concat([buf, toBytes(chunk)])
    if (buf.length >= 4 && buf.length >= 4 + buf.readUInt32BE(0)) return buf.subarray(4, 4 + buf.readUInt32BE(0))
  }
  throw new Error(`stream ended after ${buf.length} bytes`)
}
const getHeaders = (from, count) => {
  const b = Buffer.alloc(16)
  b.writeUInt32LE(1, 0)
  b.writeBigUInt64LE(BigInt(from), 4)
  b.writeUInt32LE(count, 12)
  return b
}
const getBlock = (hashHex) => {
  const b = Buffer.alloc(36)
  b.writeUInt32LE(0, 0)
  Buffer.from(hashHex, 'hex').copy(b, 4)
  return b
}
// One exchange: our request framed, then the answer read without waiting for
// the end.
async function exchange (conn, requestBytes, halfClose) {
  const stream = await conn.newStream(bsProtocol)
  const answer = readFrame(stream)
  // Reported through the race below, or lost with a failed send.
  answer.catch(() => {})
  stream.send(frame(requestBytes))
  if (halfClose) stream.close().catch(() => {})
  const body = await Promise.race([
    answer,
    new Promise((_, reject) => setTimeout(() => reject(new Error('no answer within 10 s')), 10000)),
  ])
  const tag = body.readUInt32LE(0)
  const count = tag === 2 ? Number(body.readBigUInt64LE(4)) : undefined
  stream.close().catch(() => {})
  return { tag, count, body: hex(body) }
}

// Whole answer frames of a peer with nothing to offer.
const NOT_FOUND = frame(Buffer.from([1, 0, 0, 0]))
const NO_HEADERS = frame(Buffer.from([2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]))
const bsAnswer = opt('--bs-answer')
const bsServe = opt('--bs-serve')
if (bsServe !== undefined && bsServe !== 'empty') throw new Error(`unknown --bs-serve ${bsServe}`)
if (bsAnswer !== undefined || bsServe !== undefined) {
  await node.handle(bsProtocol, async (stream) => {
    try {
      const body = await readFrame(stream)
      print({ event: 'request', body: hex(body) })
      const answer = bsAnswer !== undefined ? Buffer.from(bsAnswer, 'hex') : body.readUInt32LE(0) === 0 ? NOT_FOUND : NO_HEADERS
      stream.send(answer)
      await stream.close()
    } catch (e) {
      print({ event: 'request-failed', detail: String(e?.message ?? e) })
    }
  })
}

const protocolVersion = opt('--protocol-version')
if (protocolVersion !== undefined) node.services.identify.host.protocolVersion = protocolVersion

const firstIdentify = new Promise((resolve) => {
  node.addEventListener('peer:identify', (e) => resolve(e.detail), { once: true })
})

const firstConnection = new Promise((resolve) => {
  node.addEventListener('connection:open', (e) => {
    const c = e.detail
    print({ event: 'connection', peer: c.remotePeer.toString(), direction: c.direction })
    resolve(c)
  })
})

if (args.includes('--until-sigint')) {
  process.on('SIGINT', () => { node.stop().finally(() => process.exit(0)) })
}

print({ event: 'started', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })

const dialTo = opt('--dial')
if (dialTo) {
  try {
    await node.dial(multiaddr(dialTo))
  } catch (e) {
    print({ event: 'dial-failed', detail: String(e?.message ?? e) })
    process.exit(1)
  }
}

const conn = await firstConnection
for (const step of steps) {
  if (step === 'open-unknown') {
    try {
      const s = await conn.newStream('/nothing/1.0.0')
      await s.close()
      print({ event: 'step', name: step, ok: false, detail: 'stream opened' })
    } catch (e) {
      print({ event: 'step', name: step, ok: true, detail: String(e?.name ?? e) })
    }
  } else if (step.startsWith('wait-ms:')) {
    await new Promise((r) => setTimeout(r, Number(step.slice(8))))
    print({ event: 'step', name: step, ok: true })
  } else if (step === 'identify') {
    try {
      // Also ends when the other side hangs up first: a peer it turns away
      // may be cut off before its identify arrives.
      const closed = new Promise((_, reject) => {
        const check = () => (conn.status !== 'open' ? reject(new Error('connection closed before identify')) : setTimeout(check, 50))
        check()
      })
      const r = await Promise.race([
        firstIdentify,
        closed,
        new Promise((_, reject) => setTimeout(() => reject(new Error('no identify within 30 s')), 30000)),
      ])
      print({
        event: 'step', name: step, ok: true,
        detail: {
          protocolVersion: r.protocolVersion, agentVersion: r.agentVersion, protocols: r.protocols,
          listenAddrs: r.listenAddrs.map(String), peer: r.peerId.toString(),
        },
      })
    } catch (e) {
      print({ event: 'step', name: step, ok: false, detail: String(e?.message ?? e) })
    }
  } else if (step === 'ping') {
    try {
      const rtt = await node.services.ping.ping(conn.remotePeer)
      print({ event: 'step', name: step, ok: true, detail: rtt })
    } catch (e) {
      print({ event: 'step', name: step, ok: false, detail: String(e?.message ?? e) })
    }
  } else if (step.startsWith('gossip-wait-sub:')) {
    const topic = step.slice('gossip-wait-sub:'.length)
    const until = Date.now() + 30000
    // Also until the router's own stream to the other side is open: before
    // that a publish reaches nobody.
    const pubsub = node.services.pubsub
    const subscribed = () => pubsub.getSubscribers(topic).some((p) => p.equals(conn.remotePeer)) &&
      (pubsub.streamsOutbound?.has(conn.remotePeer.toString()) ?? true)
    while (!subscribed() && Date.now() < until) await new Promise((r) => setTimeout(r, 50))
    print({ event: 'step', name: step, ok: subscribed() })
  } else if (step.startsWith('gossip-publish:')) {
    const [topic, hex] = step.slice('gossip-publish:'.length).split(':')
    try {
      const r = await node.services.pubsub.publish(topic, Buffer.from(hex, 'hex'))
      print({ event: 'step', name: step, ok: true, detail: r.recipients.length })
    } catch (e) {
      print({ event: 'step', name: step, ok: false, detail: String(e?.message ?? e) })
    }
  } else if (step.startsWith('gossip-wait-msg:')) {
    const topic = step.slice('gossip-wait-msg:'.length)
    const until = Date.now() + 60000
    const first = () => gossipReceived.find((m) => m.topic === topic)
    while (!first() && Date.now() < until) await new Promise((r) => setTimeout(r, 50))
    print({ event: 'step', name: step, ok: first() !== undefined, detail: first() })
  } else if (step.startsWith('gossip-junk:')) {
    const [topic, max] = step.slice('gossip-junk:'.length).split(':')
    let published = 0
    while (conn.status === 'open' && published < Number(max)) {
      // Distinct bytes each time, or the router would drop them as seen.
      const junk = Buffer.from(`junk ${published} ${Date.now()}`)
      try {
        await node.services.pubsub.publish(topic, junk)
        ++published
      } catch {}
      await new Promise((r) => setTimeout(r, 300))
    }
    print({ event: 'step', name: step, ok: conn.status !== 'open', detail: { published } })
  } else if (step.startsWith('wait-closed:')) {
    const until = Date.now() + Number(step.slice('wait-closed:'.length))
    while (conn.status === 'open' && Date.now() < until) await new Promise((r) => setTimeout(r, 50))
    print({ event: 'step', name: step, ok: conn.status !== 'open', detail: conn.status })
  } else if (step.startsWith('redial:')) {
    try {
      const again = await node.dial(multiaddr(dialTo))
      await new Promise((r) => setTimeout(r, Number(step.slice('redial:'.length))))
      print({ event: 'step', name: step, ok: again.status === 'open', detail: again.status })
    } catch (e) {
      print({ event: 'step', name: step, ok: false, detail: String(e?.message ?? e) })
    }
  } else if (step.startsWith('bs-')) {
    try {
      const [kind, a, b] = step.split(':')
      if (kind === 'bs-oversized') {
        const stream = await conn.newStream(bsProtocol)
        const answer = readFrame(stream)
        stream.send(Buffer.from([0xff, 0xff, 0xff, 0xff]))
        const started = Date.now()
        const outcome = await Promise.race([
          answer.then(() => 'answered', (e) => 'ended: ' + String(e?.message ?? e)),
          new Promise((resolve) => setTimeout(() => resolve('still open'), 8000)),
        ])
        print({ event: 'step', name: step, ok: outcome.startsWith('ended'), detail: { outcome, ms: Date.now() - started } })
      } else {
        const request = kind === 'bs-block' ? getBlock(a) : kind === 'bs-headers' ? getHeaders(a, Number(b)) : getHeaders(0, 1)
        const r = await exchange(conn, request, kind !== 'bs-no-halfclose')
        print({ event: 'step', name: step, ok: true, detail: r })
      }
    } catch (e) {
      print({ event: 'step', name: step, ok: false, detail: String(e?.message ?? e) })
    }
  } else if (step === 'check-open') {
    print({ event: 'step', name: step, ok: conn.status === 'open', detail: conn.status })
  } else {
    print({ event: 'step', name: step, ok: false, detail: 'unknown step' })
  }
}
print({ event: 'done' })
if (args.includes('--until-sigint')) {
  // Stopped by the SIGINT handler above.
} else if (args.includes('--stay')) {
  // Listen mode: keep serving (ping) until the test closes our stdin.
  process.stdin.resume()
  process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
} else {
  await node.stop()
  process.exit(0)
}
