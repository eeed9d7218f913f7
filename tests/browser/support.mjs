// What the browser tests run beside the browser: the front door on a demo
// BBS, kelvweb on its nodes, telnet callers from loopback addresses of their
// own, and Chromium. Every process is ended by its PID at the end; every
// wait is for a state and has a deadline.
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(path.join(process.env.KELV_NPM_DIR, 'package.json'));
const puppeteer = require('puppeteer-core');

export const build = process.env.KELV_BUILD_DIR;
export const deadline_ms = 30000;

// Resolves with CHECK()'s value once it is true, looked at every 50 ms;
// rejects naming WHAT after the deadline.
export async function waitUntil(check, what, timeout_ms = deadline_ms) {
    const end = Date.now() + timeout_ms;
    for (;;) {
        const result = await check();
        if (result)
            return result;
        if (Date.now() > end)
            throw new Error(`gave up waiting for ${what}`);
        await new Promise(resolve => setTimeout(resolve, 50));
    }
}

export function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.once('error', reject);
        server.listen(0, '127.0.0.1', () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

// A program of the build, its output kept; stop() ends it by its PID.
export class Program {
    constructor(name, args, options = {}) {
        this.name = name;
        this.output = '';
        this.child = spawn(path.join(build, name), args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
        this.exited = new Promise(resolve => this.child.once('exit', (code, signal) => resolve({ code, signal })));
        for (const stream of [this.child.stdout, this.child.stderr])
            stream.on('data', data => { this.output += data.toString(); });
    }

    running() { return this.child.exitCode === null && this.child.signalCode === null; }

    // Waits until the program printed TEXT; a program that ended first fails.
    async waitForOutput(text) {
        await waitUntil(() => this.output.includes(text) || !this.running(),
                        `${this.name} to print "${text}":\n${this.output}`);
        if (!this.output.includes(text))
            throw new Error(`${this.name} ended before it printed "${text}":\n${this.output}`);
    }

    async stop() {
        if (!this.running())
            return;
        this.child.kill('SIGTERM');
        const ended = await Promise.race([this.exited, new Promise(resolve => setTimeout(resolve, 10000))]);
        if (!ended)
            this.child.kill('SIGKILL');
        await this.exited;
    }
}

export function scratchDir() {
    return fs.mkdtempSync(path.join(os.tmpdir(), 'kelvweb-browser-'));
}

// Connects until the port answers: the server is listening.
export function waitListening(port, program) {
    return waitUntil(() => new Promise(resolve => {
        const socket = net.connect({ port, host: '127.0.0.1' });
        socket.once('connect', () => { socket.destroy(); resolve(true); });
        socket.once('error', () => resolve(false));
    }), `${program.name} to listen on ${port}:\n${program.output}`);
}

export function setPassword(nodesDir, password) {
    const result = spawnSync(path.join(build, 'kelvweb'), ['--set-password', nodesDir], { input: password + '\n' });
    if (result.status !== 0)
        throw new Error(`kelvweb --set-password: ${result.stderr}`);
}

const IAC = 255, WILL = 251, WONT = 252, DO = 253, DONT = 254, SB = 250, SE = 240;
const BINARY = 0, ECHO = 1, SGA = 3, TTYPE = 24;

// A telnet caller from a loopback address of its own (127.0.0.2, ...), whose
// terminal names itself as a BBS terminal: it agrees to the door's echo,
// go-ahead suppression and binary, refuses the rest, and keeps what the door
// sent, telnet taken out.
export class TelnetCaller {
    constructor(port, from) {
        this.data = Buffer.alloc(0);
        this.closed = false;
        this.answered = new Set();
        this.state = 'data';
        this.sub = [];
        this.socket = net.connect({ port, host: '127.0.0.1', localAddress: from });
        this.connected = new Promise((resolve, reject) => {
            this.socket.once('connect', resolve);
            this.socket.once('error', reject);
        });
        this.socket.on('data', chunk => this.receive(chunk));
        this.socket.on('close', () => { this.closed = true; });
        this.socket.on('error', () => { this.closed = true; });
    }

    reply(bytes) { this.socket.write(Buffer.from(bytes)); }

    negotiate(command, option) {
        const key = `${command}:${option}`;
        if (this.answered.has(key))
            return;
        this.answered.add(key);
        if (command === WILL)
            this.reply([IAC, [BINARY, ECHO, SGA].includes(option) ? DO : DONT, option]);
        else if (command === DO)
            this.reply([IAC, [BINARY, TTYPE].includes(option) ? WILL : WONT, option]);
    }

    receive(chunk) {
        const kept = [];
        for (const b of chunk) {
            switch (this.state) {
            case 'iac':
                if (b === IAC) { kept.push(b); this.state = 'data'; }
                else if (b >= WILL && b <= DONT) { this.command = b; this.state = 'option'; }
                else if (b === SB) { this.sub = []; this.state = 'sub'; }
                else this.state = 'data';
                break;
            case 'option':
                this.negotiate(this.command, b);
                this.state = 'data';
                break;
            case 'sub':
                if (b === IAC) this.state = 'sub-iac'; else this.sub.push(b);
                break;
            case 'sub-iac':
                if (b === SE) {
                    this.state = 'data';
                    if (this.sub[0] === TTYPE && this.sub[1] === 1)
                        this.reply([IAC, SB, TTYPE, 0, ...Buffer.from('SyncTERM'), IAC, SE]);
                } else {
                    this.sub.push(b);
                    this.state = 'sub';
                }
                break;
            default:
                if (b === IAC) this.state = 'iac'; else kept.push(b);
            }
        }
        this.data = Buffer.concat([this.data, Buffer.from(kept)]);
    }

    // What the door sent, as text: CP437's ASCII half, control sequences out.
    text() {
        return this.data.toString('latin1').replace(/\x1b\[[0-9;?]*[ -\/]*[@-~]/g, '');
    }

    send(text) { this.socket.write(Buffer.from(text, 'latin1')); }

    waitForText(text) {
        return waitUntil(() => this.text().includes(text), `the telnet caller to receive "${text}":\n${this.text()}`);
    }

    waitClosed() { return waitUntil(() => this.closed, 'the door to hang up on the telnet caller'); }

    end() { this.socket.destroy(); }
}

// Headless Chromium, a profile of its own, no connection of its own
// anywhere; --no-sandbox only where it must run as root.
export async function launchBrowser(profile) {
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                  '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage', `--user-data-dir=${profile}`];
    if (process.getuid?.() === 0)
        args.push('--no-sandbox');
    return puppeteer.launch({ executablePath: process.env.KELV_CHROMIUM, headless: true, args,
                              defaultViewport: { width: 1100, height: 820 } });
}

// The rows of the xterm.js terminal in the element matching SELECTOR, as
// the page shows them.
export function terminalRows(page, selector) {
    return page.$$eval(`${selector} .xterm-rows > div`,
                       rows => rows.map(row => row.textContent.replace(/\u00a0/g, ' ')));
}

// Waits until the terminal in SELECTOR shows TEXT on one of its rows.
export async function waitForTerminalText(page, selector, text, timeout_ms = deadline_ms) {
    try {
        await page.waitForFunction((selector, text) =>
            [...document.querySelectorAll(`${selector} .xterm-rows > div`)]
                .some(row => row.textContent.replace(/\u00a0/g, ' ').includes(text)),
            { timeout: timeout_ms, polling: 'mutation' }, selector, text);
    } catch (failure) {
        const rows = await terminalRows(page, selector).catch(() => []);
        throw new Error(`the page's terminal never showed "${text}":\n${rows.join('\n')}`);
    }
}

export async function screenshot(page, name) {
    const dir = process.env.KELV_SHOTS_DIR;
    fs.mkdirSync(dir, { recursive: true });
    await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

// page.waitForFunction, failing with WHAT and the page's text. It looks
// every 100 ms: a page in a tab behind another draws no animation frames.
export async function waitForPage(page, what, predicate, ...args) {
    try {
        await page.waitForFunction(predicate, { timeout: deadline_ms, polling: 100 }, ...args);
    } catch (failure) {
        const text = await page.evaluate(() => document.body.innerText).catch(() => '');
        throw new Error(`gave up waiting for ${what}; the page shows:\n${text}`);
    }
}
