// The node page's screen without a browser: the IBM attribute as the
// terminal's colours, and a frame that writes the rows that changed.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { CellScreen, sgrOf } from '../../web/screen.js';

test('an IBM attribute shows in its colours, the blink bit as a bright background', () => {
    const cases = [
        [0x07, '0;37;40', 'light grey on black'],
        [0x1e, '0;93;44', 'yellow on blue'],
        [0x4f, '0;97;41', 'white on red'],
        [0x06, '0;33;40', 'brown (IBM 6) is the terminal yellow'],
        [0x31, '0;34;46', 'blue on cyan'],
        [0x8f, '0;97;100', 'blinking white on black'],
        [0x9c, '0;91;104', 'blinking light red on blue'],
        [0xf0, '0;30;107', 'blinking black on light grey'],
    ];
    for (const [attribute, sgr, what] of cases)
        assert.equal(sgrOf(attribute), `\x1b[${sgr}m`, what);
});

test('a frame writes the rows that changed, a colour only where it changes, then the cursor', () => {
    const written = [];
    const screen = new CellScreen({ write: text => written.push(text) });
    written.length = 0;
    screen.cells(80 * 2 + 78, 'AB\u2554', [0x1e, 0x1e, 0x07]);  // from the end of row 3 into row 4
    screen.setCursor(3, 1, false);
    screen.frame();
    assert.equal(written.length, 1);
    const out = written[0];
    const rows = [...out.matchAll(/\x1b\[(\d+);1H/g)].map(m => Number(m[1]));
    assert.deepEqual(rows, [3, 4]);
    assert.ok(out.includes('\x1b[0;37;40m' + ' '.repeat(78) + '\x1b[0;93;44mAB'), JSON.stringify(out));
    assert.ok(out.includes('\x1b[4;1H\x1b[0;37;40m\u2554' + ' '.repeat(79)), 'row 4 starts with the box corner');
    assert.ok(out.endsWith('\x1b[0m\x1b[4;2H\x1b[?25l'), 'the cursor, hidden');

    written.length = 0;
    screen.frame();
    assert.equal(written[0], '\x1b[0m\x1b[4;2H\x1b[?25l', 'nothing changed: only the cursor');
    assert.equal(screen.text().split('\n')[2].slice(78), 'AB');
});

test('cells past the end of the screen are not kept', () => {
    const screen = new CellScreen({ write() {} });
    screen.cells(1999, 'XYZ', [7, 7, 7]);
    assert.equal(screen.chars.length, 2000);
    assert.equal(screen.text().slice(-1), 'X');
});
