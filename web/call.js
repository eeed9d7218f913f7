// A caller's full-screen terminal: the BBS's bytes (UTF-8, ANSI) from the
// WebSocket to the terminal, the caller's keys back. The BBS's screen is
// 80 x 25; the font is made as large as the window lets it be.
import { socketTo } from '/static/common.js';
import { fitFont, makeTerminal } from '/static/screen.js';

const terminal = makeTerminal(document.getElementById('terminal'), { cursorBlink: true });
const fit = new FitAddon.FitAddon();
terminal.loadAddon(fit);

const fitWindow = () => fitFont(terminal, fit, { largest: 32, rows: true });
fitWindow();
window.addEventListener('resize', fitWindow);

const socket = socketTo('/ws/call');
socket.binaryType = 'arraybuffer';
const encoder = new TextEncoder();

socket.addEventListener('message', event => {
    terminal.write(typeof event.data === 'string' ? event.data : new Uint8Array(event.data));
});
socket.addEventListener('close', event => {
    const ended = document.getElementById('ended');
    ended.hidden = false;
    ended.textContent = event.code === 1011 ? 'The BBS does not answer. Please call again later.'
        : event.code === 1000 ? 'The call has ended.' : 'The connection was lost.';
});
terminal.onData(data => {
    if (socket.readyState === WebSocket.OPEN)
        socket.send(encoder.encode(data));
});
terminal.focus();
