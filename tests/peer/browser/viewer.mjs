// Debian's chromium as the viewer's media side of the peer link: it answers the host's offer
// (kestrow_peer_network_bench host, through the same two pipes the bench viewer uses), shows the
// numbered test pictures and checks each one it presents. Exits 0 when retransmission was
// negotiated and used (lost packets came back as retransmissions) and every picture presented
// after the warm-up was clean, 1 otherwise, 77 without a browser.
//
// Usage: node viewer.mjs IN-PIPE OUT-PIPE SECONDS
import fs from 'node:fs';
import readline from 'node:readline';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.error('browser viewer: playwright-core is missing (scripts/install-deps.sh)');
  process.exit(77);
}
const executablePath = '/usr/bin/chromium';
if (!fs.existsSync(executablePath)) {
  console.error('browser viewer: chromium is missing (scripts/install-deps.sh)');
  process.exit(77);
}

const [inPipe, outPipe, secondsArg] = process.argv.slice(2);
const seconds = Number(secondsArg || 10);
// The host opens its reading end first: this side opens its writing end first.
const out = fs.createWriteStream(outPipe);
const send = (message) => out.write(JSON.stringify(message) + '\n');
const lines = readline.createInterface({ input: fs.createReadStream(inPipe) });
// The offer may come while the browser starts: messages wait until it is ready.
const early = [];
let handle = null;
lines.on('line', (line) => (handle ? handle(line) : early.push(line)));
out.on('error', () => {}); // the host may be gone by the time the last word goes out

const browser = await chromium.launch({
  executablePath,
  // Host candidates with their addresses, not mDNS names: the namespaces have no resolver.
  args: ['--no-sandbox', '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'],
});
const page = await browser.newPage();
page.on('console', (m) => console.error('page:', m.text()));
await page.exposeFunction('toHost', (message) => send(message));
// The host measures from the first picture shown: it is told which one that was.
let firstShown = 0;
await page.exposeFunction('firstShown', (n) => {
  if (firstShown) return;
  firstShown = n;
  send({ t: 'first', n });
});
await page.setContent('<video id="v" autoplay muted playsinline></video><canvas id="c"></canvas>');
await page.evaluate(() => {
  // What bench/peer/BenchPictures.h draws for picture n: its number as 24 blocks along the top, and
  // a window whose dark title bar and bright first rows sit where window n is.
  const width = 1920, height = 1080, block = 16, bits = 24;
  const windowAt = (n) => ({ x: (n * 8) % (width - width / 3), y: block * 3 + ((n * 3) % (height - height / 3 - block * 3)) });
  const luma = (d, i) => 0.299 * d[i] + 0.587 * d[i + 1] + 0.114 * d[i + 2];
  window.checked = { shown: 0, numbers: [], corruptNumbers: [], presented: 0, otherSize: '', unnumbered: 0, unnumberedLate: 0, why: [] };
  const pc = new RTCPeerConnection();
  window.pc = pc;
  pc.onicecandidate = (e) => {
    if (e.candidate)
      toHost({ t: 'cand', c: { candidate: e.candidate.candidate, mid: e.candidate.sdpMid, line: e.candidate.sdpMLineIndex } });
  };
  pc.ontrack = (e) => {
    if (e.track.kind !== 'video') return;
    const video = document.getElementById('v');
    video.srcObject = new MediaStream([e.track]);
    // Autoplay alone left the element paused in some runs: every picture decoded, none presented.
    video.play().catch((err) => console.log('play: ' + err.message));
    const canvas = document.getElementById('c');
    canvas.width = width;
    canvas.height = height;
    const g = canvas.getContext('2d', { willReadFrequently: true });
    let last = -1;
    const check = () => {
      ++checked.presented;
      if (video.videoWidth !== width || video.videoHeight !== height)
        checked.otherSize = `${video.videoWidth}x${video.videoHeight}`;
      else {
        g.drawImage(video, 0, 0);
        const bar = g.getImageData(0, block / 2, bits * block, 1).data;
        let n = 0, why = '';
        for (let bit = 0; bit < bits; ++bit) {
          const l = luma(bar, (bit * block + block / 2) * 4);
          if (l > 128) n |= 1 << bit;
          if (l > 70 && l < 180 && !why) why = `bit ${bit} at ${l.toFixed(0)}`;
        }
        // Number 0 is no picture that was pushed: the black the element shows before the first.
        // Once pictures have come for the warm-up's two seconds, it is a broken one.
        if (n === 0) {
          ++checked.unnumbered;
          if (checked.shown > 120) ++checked.unnumberedLate;
        }
        if (n !== last && n !== 0) {
          last = n;
          const w = windowAt(n);
          const title = g.getImageData(w.x, w.y + 12, width / 3, 1).data;
          const body = g.getImageData(w.x, w.y + 30, width / 3, 1).data;
          for (let x = 16; x < width / 3 - 16 && !why; x += 48) {
            const t = luma(title, x * 4), b = luma(body, x * 4);
            if (t >= 140) why = `title at x ${x}: ${t.toFixed(0)}`;
            else if (b <= 200) why = `body at x ${x}: ${b.toFixed(0)}`;
          }
          if (!checked.shown) firstShown(n);
          ++checked.shown;
          checked.numbers.push(n);
          if (why) {
            checked.corruptNumbers.push(n);
            if (checked.why.length < 5) checked.why.push(`${n}: ${why}`);
          }
        }
      }
      video.requestVideoFrameCallback(check);
    };
    video.requestVideoFrameCallback(check);
    setInterval(() => { if (video.paused) video.play().catch(() => {}); }, 500);
  };
});

let answered = false;
let report = null;
let queue = Promise.resolve();
handle = (line) => {
  queue = queue.then(() => onMessage(JSON.parse(line))).catch((e) => console.error('browser viewer:', e.message));
};
async function onMessage(m) {
  if (m.t === 'offer') {
    const sdp = await page.evaluate(async (offer) => {
      await pc.setRemoteDescription({ type: 'offer', sdp: offer });
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      return pc.localDescription.sdp;
    }, m.sdp);
    send({ t: 'answer', sdp });
    answered = sdp;
  } else if (m.t === 'cand' && m.c && m.c.candidate) {
    await page.evaluate((c) => pc.addIceCandidate({ candidate: c.candidate, sdpMid: c.mid, sdpMLineIndex: c.line }), m.c);
  } else if (m.t === 'report') {
    report = m;
  }
}
for (const line of early.splice(0)) handle(line);

const deadline = Date.now() + (seconds + 75) * 1000;
while (!report && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
const result = await page.evaluate(async () => {
  let inbound = null;
  (await pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') inbound = s;
  });
  return { checked, inbound };
});
send({ t: 'bye' });
await browser.close();

// Retransmission as the browser answered it: an rtx payload type for H.264 and NACK feedback.
const sdp = answered || '';
const h264 = [...sdp.matchAll(/a=rtpmap:(\d+) H264\/90000/g)].map((x) => x[1]);
const rtx = h264.filter((pt) => new RegExp(`a=fmtp:\\d+ apt=${pt}\\b`).test(sdp));
const nack = h264.filter((pt) => new RegExp(`a=rtcp-fb:${pt} nack\\r?\\n`).test(sdp));
const s = result.inbound || {};
const c = result.checked;
// As in the bench, the two seconds of pictures (60 a second) after the first one shown are the
// warm-up: the link is still finding its rate and the first key frames.
const warmUp = (report && report.firstShown ? report.firstShown : firstShown) + 120;
const measured = c.numbers.filter((n) => n > warmUp).length;
const corrupt = c.corruptNumbers.filter((n) => n > warmUp);
const perSecond = s.framesDecoded ? s.framesDecoded / Math.max(1, seconds + 2) : 0;
console.log(`browser viewer: H.264 ${h264.length ? 'answered' : 'not answered'}, rtx for ${rtx.length} of ${h264.length}, nack for ${nack.length}`
  + ` | decoded ${s.framesDecoded ?? 0} (about ${perSecond.toFixed(0)}/s), dropped ${s.framesDropped ?? 0}, freezes ${s.freezeCount ?? 0}`
  + ` | lost ${s.packetsLost ?? 0}, nacks sent ${s.nackCount ?? 0}, retransmitted received ${s.retransmittedPacketsReceived ?? 'n/a'}`
  + ` | key frames decoded ${s.keyFramesDecoded ?? 'n/a'}, picture loss requests ${s.pliCount ?? 0}`
  + ` | host: retransmissions ${report ? report.rtx : 'n/a'}, key frames ${report ? report.keyFrames : 'n/a'}`
  + ` | presented ${c.presented}${c.otherSize ? ' (also at ' + c.otherSize + ')' : ''}, unnumbered ${c.unnumbered} (${c.unnumberedLate} after the warm-up), checked ${measured} after the warm-up, corrupt ${corrupt.length}${corrupt.length ? ' (' + corrupt.slice(0, 10).join(' ') + ')' : ''}`
  + `${c.corruptNumbers.length > corrupt.length ? ', ' + (c.corruptNumbers.length - corrupt.length) + ' in the warm-up' : ''}`
  + `${c.why.length ? ' | first broken: ' + c.why.join('; ') : ''}`);
// Retransmission at work: the browser asked for lost packets and got them back.
const retransmitted = (s.nackCount ?? 0) > 0 && (s.retransmittedPacketsReceived ?? 0) > 0;
const ok = report && h264.length > 0 && rtx.length > 0 && nack.length > 0 && retransmitted && measured > 0
  && corrupt.length === 0 && c.unnumberedLate === 0;
process.exit(ok ? 0 : 1);
