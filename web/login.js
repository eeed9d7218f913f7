// The login: the password goes to POST /login; a refusal is shown here, a
// login goes on to the page the sysop asked for.
const form = document.getElementById('login');
const error = document.getElementById('error');

// Where to go after the login: the page that asked for it (served with 401
// at its own address, or named by ?next=), only a path of this server: not
// "//host", nor "/\host", nor a tab or line break that the URL parser drops.
function nextPage() {
    const asked = new URLSearchParams(location.search).get('next') ||
        (location.pathname === '/login' ? '/' : location.pathname);
    return /^\/(?![\/\\])[^\\\s\x00-\x1f]*$/.test(asked) ? asked : '/';
}

form.addEventListener('submit', async event => {
    event.preventDefault();
    error.textContent = '';
    const body = new URLSearchParams({ password: form.password.value });
    let answer;
    try {
        answer = await fetch('/login', { method: 'POST', body, credentials: 'same-origin' });
    } catch (failure) {
        error.textContent = 'kelvweb does not answer.';
        return;
    }
    if (answer.ok) {
        location.assign(nextPage());
        return;
    }
    form.password.value = '';
    form.password.focus();
    const reasons = { 401: 'Wrong password.', 429: 'Too many wrong tries: wait a minute.' };
    error.textContent = reasons[answer.status] || `Refused (${answer.status}).`;
});
