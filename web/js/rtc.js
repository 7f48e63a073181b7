// The page's end of a WebRTC connection with the host: the host offers, the
// page answers, trickles its candidates through the relay and receives the
// "video", "mouse" and "control" data channels.
import { VideoReassembler, encodeMouseMoveSeq } from './protocol.js';

const PRIVATE_V4 = [/^10\./, /^192\.168\./, /^172\.(1[6-9]|2\d|3[01])\./, /^127\./, /^169\.254\./];

function isPrivateOrLoopback(addr) {
  const a = String(addr || '');
  if (PRIVATE_V4.some((r) => r.test(a))) return true;
  const l = a.toLowerCase();
  return l === '::1' || l.startsWith('fe80:') || l.startsWith('fc') || l.startsWith('fd');
}

export class ViewerPeer {
  // cb: {sendSignal(msg), onReady(route), onClose(), onVideoFrame(bytes), onControlText(text)}
  constructor(offerSdp, iceServers, cb) {
    if (!String(offerSdp || '').trim()) throw new Error('empty rtc_offer SDP');
    this.cb = cb;
    this.offer = offerSdp;
    this.ready = false;
    this.closed = false;
    this.route = 'P2P-UDP';
    this.channels = {};
    this.mouseSeq = 0;
    this.reassembler = new VideoReassembler();
    this.remoteDescSet = false;
    this.pending = [];
    this.pc = new RTCPeerConnection({ iceServers: iceServers.map((u) => ({ urls: u })) });
    this.pc.onicecandidate = (ev) => {
      if (this.closed || !ev.candidate || !ev.candidate.candidate) return;
      this.cb.sendSignal({ type: 'rtc_candidate', candidate: ev.candidate.toJSON() });
    };
    this.pc.onconnectionstatechange = () => {
      const st = this.pc.connectionState;
      if (st === 'connected') this.refreshRoute();
      else if (st === 'failed' || st === 'closed') this.close();
    };
    this.pc.ondatachannel = (ev) => this.adopt(ev.channel);
  }

  async start() {
    await this.pc.setRemoteDescription({ type: 'offer', sdp: this.offer });
    this.remoteDescSet = true;
    for (const c of this.pending.splice(0)) this.pc.addIceCandidate(c).catch(() => {});
    const answer = await this.pc.createAnswer();
    await this.pc.setLocalDescription(answer);
    if (this.closed) return;
    this.cb.sendSignal({ type: 'rtc_answer', sdp: this.pc.localDescription.sdp });
  }

  addCandidate(cand) {
    if (this.closed || !cand) return;
    const c = typeof cand === 'string' ? JSON.parse(cand) : cand;
    if (!c || !String(c.candidate || '').trim()) return;
    if (!this.remoteDescSet) {
      this.pending.push(c);
      return;
    }
    this.pc.addIceCandidate(c).catch(() => {});
  }

  adopt(dc) {
    const label = dc.label;
    if (label !== 'video' && label !== 'mouse' && label !== 'control') return;
    dc.binaryType = 'arraybuffer';
    this.channels[label] = dc;
    const opened = () => {
      if (label !== 'mouse') this.readyCheck();
    };
    dc.onopen = opened;
    dc.onclose = () => {
      if (label !== 'mouse') this.close();
    };
    if (label === 'video') {
      dc.onmessage = (ev) => {
        if (this.closed || typeof ev.data === 'string') return;
        const pkt = this.reassembler.push(new Uint8Array(ev.data));
        if (pkt) this.cb.onVideoFrame(pkt);
      };
    } else if (label === 'control') {
      dc.onmessage = (ev) => {
        if (!this.closed && typeof ev.data === 'string') this.cb.onControlText(ev.data);
      };
    }
    if (dc.readyState === 'open') opened();
  }

  open(label) {
    const dc = this.channels[label];
    return dc && dc.readyState === 'open';
  }

  async readyCheck() {
    if (this.closed || this.ready || !this.open('video') || !this.open('control')) return;
    this.ready = true;
    await this.refreshRoute();
    if (!this.closed) this.cb.onReady(this.route);
  }

  // "P2P-LAN" when the selected pair joins a host candidate here with a host
  // candidate or a private address there, else "P2P-UDP".
  async refreshRoute() {
    let route = 'P2P-UDP';
    try {
      const stats = await this.pc.getStats();
      let pair = null;
      stats.forEach((s) => {
        if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId);
      });
      if (!pair) stats.forEach((s) => { if (s.type === 'candidate-pair' && s.selected) pair = s; });
      const local = pair && stats.get(pair.localCandidateId);
      const remote = pair && stats.get(pair.remoteCandidateId);
      if (local && remote && local.candidateType === 'host' &&
          (remote.candidateType === 'host' || isPrivateOrLoopback(remote.address || remote.ip))) {
        route = 'P2P-LAN';
      }
    } catch {
      // keep the default
    }
    this.route = route;
    return route;
  }

  isReady() {
    return this.ready && !this.closed;
  }

  sendControl(text) {
    if (!this.isReady() || !this.open('control')) return false;
    try {
      this.channels.control.send(text);
      return true;
    } catch {
      return false;
    }
  }

  sendControlBinary(bytes) {
    return this.sendControl(bytes);
  }

  // Sequenced moves on "mouse"; on "control" when "mouse" is closed.
  sendMouseMove(x, y) {
    if (!this.isReady()) return false;
    this.mouseSeq = (this.mouseSeq + 1) >>> 0;
    const pkt = encodeMouseMoveSeq(this.mouseSeq, x, y);
    if (this.open('mouse')) {
      try {
        this.channels.mouse.send(pkt);
        return true;
      } catch {
        // fall through to control
      }
    }
    return this.sendControl(pkt);
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    const wasReady = this.ready;
    for (const dc of Object.values(this.channels)) {
      try {
        dc.close();
      } catch {
        // already closed
      }
    }
    this.pc.close();
    if (wasReady) this.cb.onClose();
  }
}
