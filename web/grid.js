// The node grid: node, caller, state, time left and a link to the node's
// live screen, redrawn whenever kelvweb tells a change.
import { socketTo, toLogin, setText } from '/static/common.js';

const body = document.querySelector('#grid tbody');

function cell(text, className) {
    const td = document.createElement('td');
    if (className)
        td.className = className;
    td.textContent = text;
    return td;
}

function row(node) {
    const tr = document.createElement('tr');
    tr.dataset.node = node.node;
    tr.append(cell(String(node.node), 'node'), cell(node.caller || '-', 'caller'));
    const state = cell('', 'state-cell');
    const badge = document.createElement('span');
    badge.className = `state state-${node.state}`;
    badge.textContent = node.state;
    state.append(badge);
    tr.append(state, cell(node.time_left || '-', 'time-left'));
    const live = cell('', 'live');
    if (node.state !== 'gone') {
        const link = document.createElement('a');
        link.href = `/node/${node.node}`;
        link.textContent = 'watch';
        live.append(link);
        if (node.keyboard === 'taken')
            live.append(' (keyboard taken)');
    }
    tr.append(live);
    return tr;
}

function show(nodes) {
    body.replaceChildren(...nodes.map(row));
    document.getElementById('empty').hidden = nodes.length > 0;
}

function connect() {
    const socket = socketTo('/ws/grid');
    socket.addEventListener('open', () => setText('connection', 'live'));
    socket.addEventListener('message', event => {
        const message = JSON.parse(event.data);
        if (message.type === 'grid')
            show(message.nodes);
    });
    socket.addEventListener('close', event => {
        setText('connection', 'disconnected: reconnecting...');
        fetch('/api/nodes', { credentials: 'same-origin' }).then(answer => {
            if (answer.status === 401)
                toLogin();
            else
                setTimeout(connect, event.code === 1006 ? 2000 : 500);
        }, () => setTimeout(connect, 2000));
    });
}

connect();
