// kelvweb in a real browser: the sysop logs in, watches two telnet callers
// on the grid, opens a node, gives time, chats and ends the call; callers on
// /call pass and fail the Daily Test, and the failed call is replayed from
// /incidents. Around them, what a browser without a session, from another
// site or after too many wrong passwords gets.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { Program, TelnetCaller, freePort, launchBrowser, scratchDir, screenshot, setPassword, terminalRows,
         waitForPage, waitForTerminalText, waitListening, waitUntil } from './support.mjs';

const password = 'door sysop 42';
const title = '-=Hit-A-Key=-';
const quiz = 'Your Daily Test today is';

// A request as it goes on the wire (the path not normalised), from the
// address given; resolves with the status and the body, or 101 for an
// upgrade the server took.
function request(port, target, { method = 'GET', headers = {}, body = '', from } = {}) {
    return new Promise((resolve, reject) => {
        const req = http.request({ host: '127.0.0.1', port, path: target, method, headers, localAddress: from });
        req.on('response', answer => {
            let text = '';
            answer.on('data', chunk => { text += chunk; });
            answer.on('end', () => resolve({ status: answer.statusCode, headers: answer.headers, body: text }));
        });
        req.on('upgrade', (answer, socket) => {
            socket.destroy();
            resolve({ status: answer.statusCode, headers: answer.headers, body: '' });
        });
        req.on('error', reject);
        req.end(body);
    });
}

function upgrade(port, target, { origin, cookie } = {}) {
    const headers = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
                      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', Host: `127.0.0.1:${port}` };
    if (origin)
        headers.Origin = origin;
    if (cookie)
        headers.Cookie = cookie;
    return request(port, target, { headers });
}

function loginForm(port, word, from) {
    return request(port, '/login', { method: 'POST', from, body: new URLSearchParams({ password: word }).toString(),
                                     headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
}

// The demo caller's phone number and birth date, as the front door tells them.
function demoCaller(output) {
    const [, name, phone, born] = output.match(/\(caller ([^,]+), phone (\S+), born ([^)]+)\)/);
    return { name, phone: phone.replace(/\D/g, ''), born: born.replace(/\D/g, '') };
}

describe('kelvweb in a browser', () => {
    const scratch = scratchDir();
    const nodesDir = path.join(scratch, 'nodes');
    let door, web, browser, doorPort, webPort, site, demo;
    const callers = [];
    const faults = [];  // a script's exception, a refusal of the page's policy

    before(async () => {
        doorPort = await freePort();
        webPort = await freePort();
        site = `http://127.0.0.1:${webPort}`;
        door = new Program('front_door', ['--port', String(doorPort), '--dir', nodesDir, '--hard', '--nodes', '4'],
                           { cwd: scratch, env: { ...process.env, KELV_CLOCK_START: '2026-01-01T12:00:00' } });
        await door.waitForOutput('call in with:');
        demo = demoCaller(door.output);
        setPassword(nodesDir, password);
        web = new Program('kelvweb', [nodesDir, '--listen', `127.0.0.1:${webPort}`, '--front-door',
                                      `127.0.0.1:${doorPort}`], { cwd: scratch });
        await waitListening(webPort, web);
        browser = await launchBrowser(path.join(scratch, 'profile'));
        browser.on('targetcreated', async target => {
            const page = await target.page();
            if (!page)
                return;
            page.on('pageerror', error => faults.push(`${page.url()}: ${error.message}`));
            page.on('console', message => {
                if (message.type() === 'error' && !message.text().startsWith('Failed to load resource'))
                    faults.push(`${page.url()}: ${message.text()}`);
            });
        });
    });

    after(async () => {
        for (const caller of callers)
            caller.end();
        if (browser)
            await browser.close();
        await web?.stop();
        await door?.stop();
        fs.rmSync(scratch, { recursive: true, force: true });
    });

    test('without a session every page, the API and the node sockets answer 401', async () => {
        for (const target of ['/', '/node/1', '/incidents', '/api/nodes', '/api/incidents',
                              '/incidents/20270101-120000-node1.cast'])
            assert.equal((await request(webPort, target)).status, 401, target);
        for (const target of ['/ws/grid', '/ws/node/1'])
            assert.equal((await upgrade(webPort, target, { origin: site })).status, 401, target);
        assert.equal((await request(webPort, '/login')).status, 200);
        assert.equal((await request(webPort, '/call')).status, 200);

        const page = await browser.newPage();
        const answer = await page.goto(`${site}/node/1`);
        assert.equal(answer.status(), 401);
        assert.ok(await page.$('form#login input[type=password]'), 'the login form is shown in its place');
        await page.close();
    });

    test('a path outside the pages is 404, however it is written', async () => {
        for (const target of ['/static/../README.md', '/static/%2e%2e/README.md', '/static/%2E%2E%2Fpackage.json',
                              '/static/..%2fpackage.json', '/static/%2e%2e%5cpackage.json', '/../etc/passwd',
                              '/static/style.css%00.png', '/static/node_modules/@xterm/xterm/package.json',
                              '/static/package.json'])
            assert.equal((await request(webPort, target)).status, 404, target);
        const style = await request(webPort, '/static/style.css');
        assert.equal(style.status, 200);
        assert.match(style.headers['content-type'], /^text\/css/);
    });

    test('the sysop logs in: a wrong password is refused first', async () => {
        const page = await browser.newPage();
        await page.goto(`${site}/login`);
        await page.type('#password', 'not the password');
        await page.click('button[type=submit]');
        await waitForPage(page, 'the refusal', () => document.getElementById('error').textContent === 'Wrong password.');
        assert.equal(page.url(), `${site}/login`);

        await page.type('#password', password);
        await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
        assert.equal(page.url(), `${site}/`);
        const [cookie] = (await page.cookies()).filter(c => c.name === 'kelvweb_session');
        assert.ok(cookie, 'a session cookie');
        assert.match(cookie.value, /^[0-9a-f]{64}$/);
        assert.equal(cookie.httpOnly, true);
        assert.equal(cookie.sameSite, 'Strict');
        await page.close();
    });

    test('a socket from another site is refused, with the session or without', async () => {
        const [cookie] = (await browser.defaultBrowserContext().cookies()).filter(c => c.name === 'kelvweb_session');
        const session = `kelvweb_session=${cookie.value}`;
        assert.equal((await upgrade(webPort, '/ws/grid', { origin: site, cookie: session })).status, 101);
        for (const origin of ['http://evil.example', `http://127.0.0.1:${webPort + 1}`, `https://127.0.0.1:${webPort}`])
            assert.equal((await upgrade(webPort, '/ws/grid', { origin, cookie: session })).status, 403, origin);
        assert.equal((await upgrade(webPort, '/ws/grid', { cookie: session })).status, 403, 'no Origin');
        assert.equal((await upgrade(webPort, '/ws/call', { origin: 'http://evil.example' })).status, 403, '/ws/call');
    });

    test('the sixth wrong password within a minute is refused without a check', async () => {
        const from = '127.0.0.7';
        for (let i = 1; i <= 5; ++i)
            assert.equal((await loginForm(webPort, `wrong ${i}`, from)).status, 401, `try ${i}`);
        assert.equal((await loginForm(webPort, password, from)).status, 429, 'even the right one is held');
        assert.equal((await loginForm(webPort, 'wrong', '127.0.0.8')).status, 401, 'another address is not held');
    });

    let grid, node;

    test('the grid shows two telnet callers live', async () => {
        grid = await browser.newPage();
        await grid.goto(`${site}/`);
        for (const from of ['127.0.0.2', '127.0.0.3']) {
            const caller = new TelnetCaller(doorPort, from);
            callers.push(caller);
            await caller.connected;
            await caller.waitForText(title);
        }
        await waitForPage(grid, 'two callers on the grid', () => [...document.querySelectorAll('#grid tbody tr')]
            .filter(row => row.querySelector('.caller').textContent !== '-' &&
                           row.querySelector('.time-left').textContent !== '-').length === 2);
        const rows = await grid.$$eval('#grid tbody tr', trs => trs.map(tr => ({
            node: tr.dataset.node, caller: tr.querySelector('.caller').textContent,
            state: tr.querySelector('.state').textContent, link: tr.querySelector('.live a')?.getAttribute('href'),
        })));
        assert.deepEqual(rows.map(r => r.node), ['1', '2']);
        for (const row of rows) {
            assert.equal(row.state, 'title');
            assert.equal(row.link, `/node/${row.node}`);
        }
        await screenshot(grid, 'grid');
    });

    test("a node's screen: the title, F7 gives time, F10 chats, F9 ends the call", async () => {
        node = await browser.newPage();
        await node.goto(`${site}/node/1`);
        await waitForTerminalText(node, '#screen', title);
        await waitForPage(node, 'the time left', () => document.getElementById('time-left').textContent !== '-');
        await screenshot(node, 'node');
        const classOf = text => node.evaluate(text => [...document.querySelectorAll('#screen .xterm-rows span')]
            .find(span => span.textContent.replace(/\u00a0/g, ' ').includes(text))?.className || '', text);
        assert.match(await classOf('THE DAILY TEST SECURITY DOOR'), /\bxterm-fg-3\b/, "the title's brown (IBM 6)");
        assert.match(await classOf('Security Level'), /\bxterm-bg-7\b/, 'the status line on light grey');

        const before = await node.$eval('#time-left', e => e.textContent);
        await node.focus('#screen textarea');
        await node.keyboard.press('F7');
        await waitForPage(node, 'the time given', was => document.getElementById('time-left').textContent !== was,
                          before);
        await waitForPage(node, 'the keyboard held',
                          () => document.getElementById('keyboard').textContent === 'you hold it');
        const given = await node.$eval('#time-left', e => e.textContent);
        const minutes = text => Number(text.split(':')[0]);
        assert.ok(minutes(given) >= minutes(before) + 4, `${before} -> ${given}`);

        const caller = callers[0];
        await node.keyboard.press('F10');
        await caller.waitForText('[ Chat Mode ]');
        await waitForTerminalText(node, '#screen', '[ Chat Mode ]');
        await node.keyboard.type('Hello from the web');
        await caller.waitForText('Hello from the web');
        await node.keyboard.press('Enter');
        caller.send('Hi sysop');
        await waitForTerminalText(node, '#screen', 'Hi sysop');
        await node.type('#chat-text', 'and from the chat line');
        await node.keyboard.press('Enter');
        await caller.waitForText('and from the chat line');
        await waitForTerminalText(node, '#screen', 'and from the chat line');
        await screenshot(node, 'chat');
        await node.focus('#screen textarea');

        await node.keyboard.press('Escape');
        await waitForTerminalText(node, '#screen', title);
        await node.click('#take');
        await waitForPage(node, 'the keyboard let go',
                          () => document.getElementById('keyboard').textContent === 'nobody holds it');
        await node.click('button[data-key=F9]');
        await caller.waitClosed();
        await waitForPage(grid, 'node 1 to leave the grid', () => ![...document.querySelectorAll('#grid tbody tr')]
            .some(row => row.dataset.node === '1' && row.querySelector('.state').textContent !== 'gone'));
        await waitForPage(node, 'the node page to tell the end',
                          () => document.getElementById('connection').textContent.includes('ended'));
    });

    test("a node's screen fits a phone's width, all 80 columns", async () => {
        const phone = await browser.newPage();
        await phone.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
        await phone.goto(`${site}/node/2`);
        await waitForTerminalText(phone, '#screen', title);
        const sizes = await phone.evaluate(() => ({
            page: document.documentElement.scrollWidth, window: innerWidth,
            screen: document.querySelector('#screen .xterm-screen').getBoundingClientRect().right,
        }));
        assert.ok(sizes.page <= sizes.window && sizes.screen <= sizes.window, JSON.stringify(sizes));
        assert.equal((await terminalRows(phone, '#screen'))[0].length, 80);
        await screenshot(phone, 'node-phone');
        await phone.close();
    });

    // A caller at /call, with the page's own terminal: the title's box comes
    // in UTF-8, drawn in its own glyphs.
    async function call() {
        const page = await browser.createBrowserContext().then(context => context.newPage());
        await page.goto(`${site}/call`);
        await waitForTerminalText(page, '#terminal', title);
        await waitForTerminalText(page, '#terminal', '\u2554\u2550\u2550\u2550');
        await page.focus('#terminal textarea');
        await page.keyboard.type(' ');
        await waitForTerminalText(page, '#terminal', quiz);
        return page;
    }

    test('a caller on /call passes the Daily Test', async () => {
        const page = await call();
        const screen = (await terminalRows(page, '#terminal')).join('\n');
        await page.keyboard.type(screen.includes('Your Phone Number!!!!') ? demo.phone : demo.born);
        await waitForTerminalText(page, '#terminal', 'You are Correct!!!');
        await screenshot(page, 'call');
        await waitForPage(page, 'the end of the call',
                          () => document.getElementById('ended').textContent === 'The call has ended.');
        await page.browserContext().close();
    });

    test('a caller who fails three times is hung up on, and the call plays in /incidents', async () => {
        const page = await call();
        await page.keyboard.press('Enter');
        await waitForTerminalText(page, '#terminal', 'Incorrect! You only get 3 trys!');
        await page.keyboard.press('Enter');
        await page.keyboard.press('Enter');
        await waitForPage(page, 'the end of the call',
                          () => document.getElementById('ended').textContent === 'The call has ended.');
        await page.browserContext().close();

        const incidents = await browser.newPage();
        const listed = await waitUntil(async () => {
            const answer = await incidents.goto(`${site}/api/incidents`);
            const { incidents: list } = JSON.parse(await answer.text());
            return list.length > 0 && list;
        }, 'a recording in /api/incidents');
        assert.match(listed[0].name, /^\d{8}-\d{6}-node\d+\.cast$/);
        await incidents.goto(`${site}/incidents`);
        await incidents.waitForSelector('#incidents li button');
        await incidents.click('#incidents li:first-child button');
        await incidents.waitForFunction(() => (document.querySelector('#replay .ap-term')?.textContent || '')
            .includes('Incorrect! You only get 3 trys!'), { timeout: 60000, polling: 'mutation' });
        await screenshot(incidents, 'replay');
        const blue = await incidents.$eval('#replay .asciinema-player-theme-ibm',
                                           player => getComputedStyle(player).getPropertyValue('--term-color-4').trim());
        assert.equal(blue, '#0000aa', "the replay in the IBM palette");
        const cast = `/incidents/${listed[0].name}`;
        assert.equal(await incidents.evaluate(target => fetch(target).then(answer => answer.status), cast), 200);
        assert.equal((await request(webPort, cast)).status, 401, 'the recording needs the session');
    });

    test('Log out ends the session', async () => {
        const [cookie] = (await browser.defaultBrowserContext().cookies()).filter(c => c.name === 'kelvweb_session');
        await grid.bringToFront();
        const [answer] = await Promise.all([grid.waitForNavigation(), grid.click('header form button')]);
        assert.equal(grid.url(), `${site}/login`, `${answer.status()} ${await answer.text()}`);
        assert.equal((await grid.goto(`${site}/`)).status(), 401);
        const session = `kelvweb_session=${cookie.value}`;
        assert.equal((await request(webPort, '/api/nodes', { headers: { Cookie: session } })).status, 401,
                     'the old cookie is no session');
    });

    test('after the login the page asked for, never another site', async () => {
        const page = await browser.newPage();
        const cases = [['/incidents', '/incidents'], ['/node/2', '/node/2'], ['//evil.example/', '/'],
                       ['/\t/evil.example/', '/'], ['/\\evil.example/', '/'], ['https://evil.example/', '/']];
        for (const [next, landed] of cases) {
            await page.goto(`${site}/login?next=${encodeURIComponent(next)}`);
            await page.type('#password', password);
            await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
            assert.equal(page.url(), `${site}${landed}`, JSON.stringify(next));
        }
        await page.close();
    });

    test('no page threw or broke its content security policy', () => {
        assert.deepEqual(faults, []);
    });
});
