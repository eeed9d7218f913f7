// A node's screen live, the sysop's keys from the keyboard and the buttons,
// the take-over of the door's keyboard and the chat.
import { socketTo, toLogin, setText } from '/static/common.js';
import { CellScreen, fitFont, makeTerminal } from '/static/screen.js';

const node = Number(location.pathname.split('/').pop());
document.title = `Node ${node} - kelvweb`;
setText('title', `Node ${node}`);

const terminal = makeTerminal(document.getElementById('screen'), { cursorBlink: true });
const fit = new FitAddon.FitAddon();
terminal.loadAddon(fit);
const fitWidth = () => fitFont(terminal, fit);  // a phone's screen gets a smaller font
fitWidth();
window.addEventListener('resize', fitWidth);
const screen = new CellScreen(terminal);
const takeButton = document.getElementById('take');
let socket = null;
let holder = 'free';

// The keys a sysop presses in the terminal that go by their name; text,
// Ctrl keys and the rest go as the terminal's bytes.
const named = {
    Home: 'HOME', End: 'END', PageUp: 'PGUP', PageDown: 'PGDN', Insert: 'INS', Delete: 'DEL',
    ArrowUp: 'UP', ArrowDown: 'DOWN', ArrowLeft: 'LEFT', ArrowRight: 'RIGHT',
    Escape: 'ESC', Enter: 'ENTER', Backspace: 'BACKSPACE', Tab: 'TAB',
};
for (let f = 1; f <= 10; ++f)
    named[`F${f}`] = `F${f}`;

function keyName(event) {
    if (event.altKey && !event.ctrlKey && /^Key[A-Z]$/.test(event.code))
        return `ALT-${event.code.slice(3)}`;
    if (event.ctrlKey || event.altKey || event.metaKey)
        return null;
    return named[event.key] || null;
}

function send(message) {
    if (socket && socket.readyState === WebSocket.OPEN)
        socket.send(JSON.stringify(message));
}

const sendKey = name => send({ type: 'key', name });

function showKeyboard(value) {
    holder = value;
    const shown = { free: 'nobody holds it', you: 'you hold it', other: 'another viewer holds it' };
    takeButton.dataset.shown = shown[value] || value;
    setText('keyboard', takeButton.dataset.shown);
    takeButton.setAttribute('aria-pressed', String(value === 'you'));
    takeButton.textContent = value === 'you' ? 'Let go of the keyboard' : 'Take over the keyboard';
}

function showStatus(message) {
    setText('caller', message.caller || '-');
    setText('time-left', message.time_left || '-');
    setText('state', message.state || '-');
}

const handlers = {
    hello: () => setText('connection', 'live'),
    cells: m => screen.cells(m.first, m.chars, m.attrs),
    cursor: m => screen.setCursor(m.row, m.col, m.visible),
    frame: () => screen.frame(),
    bell: () => terminal.write('\x07'),
    keyboard: m => showKeyboard(m.holder),
    status: showStatus,
    gone: () => setText('connection', 'the node has ended'),
};

function connect() {
    socket = socketTo(`/ws/node/${node}`);
    socket.addEventListener('message', event => {
        const message = JSON.parse(event.data);
        const handler = handlers[message.type];
        if (handler)
            handler(message);
    });
    socket.addEventListener('close', event => {
        socket = null;
        if (event.code === 1006 && !document.hidden) {
            // Refused before it opened: no session, or no such node.
            fetch('/api/nodes', { credentials: 'same-origin' }).then(answer => {
                if (answer.status === 401)
                    toLogin();
                else
                    setText('connection', 'no such node, or it has ended');
            });
        } else if (!document.getElementById('connection').textContent.includes('ended')) {
            setText('connection', 'disconnected');
        }
    });
}

terminal.attachCustomKeyEventHandler(event => {
    const name = keyName(event);
    if (!name)
        return true;
    if (event.type === 'keydown')
        sendKey(name);
    event.preventDefault();
    return false;
});
terminal.onData(data => send({ type: 'input', data }));

for (const button of document.querySelectorAll('#keys [data-key]'))
    button.addEventListener('click', () => {
        sendKey(button.dataset.key);
        terminal.focus();
    });
// The door's keyboard goes to the viewer that last pressed a key: to take
// it over is to type; to let go gives it back.
takeButton.addEventListener('click', () => {
    if (holder === 'you')
        send({ type: 'release' });
    else
        setText('keyboard', `${takeButton.dataset.shown}: your next key takes it`);
    terminal.focus();
});

document.getElementById('chat').addEventListener('submit', event => {
    event.preventDefault();
    const input = document.getElementById('chat-text');
    if (input.value) {
        send({ type: 'input', data: input.value });
        sendKey('ENTER');
    }
    input.value = '';
});

showKeyboard('free');
connect();
terminal.focus();
