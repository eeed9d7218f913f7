// The kept recordings, newest first (kelvweb's order); Play replays one in
// the page with asciinema-player.
import { fetchJson, setText } from '/static/common.js';

const list = document.getElementById('incidents');
const replay = document.getElementById('replay');
let player = null;

function when(incident) {
    return incident.time.replace('T', ' ');
}

function play(incident, item) {
    if (player)
        player.dispose();
    replay.replaceChildren();
    for (const other of list.children)
        other.classList.toggle('playing', other === item);
    const heading = document.getElementById('playing');
    heading.hidden = false;
    heading.textContent = `Node ${incident.node}, ${when(incident)}`;
    player = AsciinemaPlayer.create(`/incidents/${encodeURIComponent(incident.name)}`, replay, {
        cols: 80, rows: 25, autoPlay: true, fit: 'width', idleTimeLimit: 2, theme: 'ibm',
        terminalFontFamily: '"DejaVu Sans Mono", "Liberation Mono", monospace',
    });
}

function item(incident) {
    const li = document.createElement('li');
    li.dataset.name = incident.name;
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = 'Play';
    button.addEventListener('click', () => play(incident, li));
    const kib = Math.max(1, Math.round(incident.bytes / 1024));
    li.append(button, `Node ${incident.node}, ${when(incident)} (${kib} KiB)`);
    return li;
}

try {
    const { incidents } = await fetchJson('/api/incidents');
    list.replaceChildren(...incidents.map(item));
    document.getElementById('empty').hidden = incidents.length > 0;
} catch (failure) {
    setText('error', String(failure.message || failure));
}
