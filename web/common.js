// What the pages share: the WebSocket address, the way to the login,
// the API and the header's Log out.

// A WebSocket to kelvweb itself at PATH, ws:// or wss:// as the page came.
export function socketTo(path) {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return new WebSocket(`${scheme}//${location.host}${path}`);
}

// Set while the sysop logs out, when the page's sockets end too.
let leaving = false;

// A session that ended (the server restarted, the idle time ran out) sends
// the sysop to the login, back here after it.
export function toLogin() {
    if (!leaving)
        location.assign('/login?next=' + encodeURIComponent(location.pathname));
}

// Fetches JSON from kelvweb's API; a 401 goes to the login.
export async function fetchJson(path) {
    const answer = await fetch(path, { credentials: 'same-origin' });
    if (answer.status === 401) {
        toLogin();
        throw new Error('login needed');
    }
    if (!answer.ok)
        throw new Error(`${path}: ${answer.status} ${answer.statusText}`);
    return answer.json();
}

// Sets the text of the element with the id, when the page has one.
export function setText(id, text) {
    const element = document.getElementById(id);
    if (element)
        element.textContent = text;
}

// Log out goes by fetch, which names this page's origin: under kelvweb's
// Referrer-Policy (no-referrer) a plain form's POST says only "null", which
// kelvweb refuses as a post from elsewhere.
for (const form of document.querySelectorAll('form[action="/logout"]'))
    form.addEventListener('submit', async event => {
        event.preventDefault();
        leaving = true;
        await fetch('/logout', { method: 'POST', credentials: 'same-origin' }).catch(() => null);
        location.assign('/login');
    });
