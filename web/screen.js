// A node's 80 x 25 text screen drawn in xterm.js: the cells kelvweb sends
// (characters already Unicode, the IBM attribute beside each) are kept here
// and the rows that changed are written to the terminal at each frame, in
// the 16 IBM colours. The blink bit shows as a bright background, as the
// boards' iCE colours do.

export const columns = 80;
export const rows = 25;

// The IBM palette in the terminal's ANSI order (black, red, green, yellow,
// blue, magenta, cyan, white, then the bright ones).
const ibm_theme = {
    background: '#000000', foreground: '#aaaaaa', cursor: '#aaaaaa', cursorAccent: '#000000',
    black: '#000000', red: '#aa0000', green: '#00aa00', yellow: '#aa5500',
    blue: '#0000aa', magenta: '#aa00aa', cyan: '#00aaaa', white: '#aaaaaa',
    brightBlack: '#555555', brightRed: '#ff5555', brightGreen: '#55ff55', brightYellow: '#ffff55',
    brightBlue: '#5555ff', brightMagenta: '#ff55ff', brightCyan: '#55ffff', brightWhite: '#ffffff',
};

// An IBM colour number (blue is 1, red 4) as the ANSI one (red is 1, blue 4).
const ansi_of_ibm = [0, 4, 2, 6, 1, 5, 3, 7];

// The SGR sequence that shows an IBM attribute.
export function sgrOf(attribute) {
    const fg = attribute & 0x0f, bg = (attribute >> 4) & 0x0f;
    const fgCode = (fg & 8 ? 90 : 30) + ansi_of_ibm[fg & 7];
    const bgCode = (bg & 8 ? 100 : 40) + ansi_of_ibm[bg & 7];
    return `\x1b[0;${fgCode};${bgCode}m`;
}

// A terminal for a fixed IBM screen in ELEMENT; options add to xterm's.
export function makeTerminal(element, options = {}) {
    const terminal = new Terminal({
        cols: columns, rows, scrollback: 0, theme: ibm_theme,
        fontFamily: '"DejaVu Sans Mono", "Liberation Mono", monospace', fontSize: 16,
        lineHeight: 1, letterSpacing: 0, customGlyphs: true, drawBoldTextInBrightColors: false,
        allowProposedApi: false, ...options,
    });
    terminal.open(element);
    return terminal;
}

// The largest font size, up to LARGEST, at which the terminal's element
// shows all 80 columns (and, with ROWS, all 25 rows) of the screen.
export function fitFont(terminal, fit, { largest = 16, rows: fitRows = false } = {}) {
    for (let size = largest; size > 6; --size) {
        terminal.options.fontSize = size;
        const wanted = fit.proposeDimensions();
        if (!wanted || (wanted.cols >= columns && (!fitRows || wanted.rows >= rows)))
            break;
    }
    terminal.resize(columns, rows);
}

export class CellScreen {
    constructor(terminal) {
        this.terminal = terminal;
        this.chars = new Array(columns * rows).fill(' ');
        this.attrs = new Uint8Array(columns * rows).fill(7);
        this.dirty = new Set();
        this.cursor = { row: 0, col: 0, visible: true };
        this.terminal.write('\x1b[?7l\x1b[2J');  // no wrapping at the 80th column
    }

    // The cells from FIRST on (one character and one attribute each).
    cells(first, chars, attrs) {
        const count = Math.min(chars.length, attrs.length, columns * rows - first);
        for (let i = 0; i < count; ++i) {
            this.chars[first + i] = chars[i] < ' ' ? ' ' : chars[i];
            this.attrs[first + i] = attrs[i];
            this.dirty.add(Math.floor((first + i) / columns));
        }
    }

    setCursor(row, col, visible) { this.cursor = { row, col, visible }; }

    // The screen as told so far is one moment: it is drawn.
    frame() {
        let out = '';
        for (const row of [...this.dirty].sort((a, b) => a - b)) {
            out += `\x1b[${row + 1};1H`;
            let shown = -1;
            for (let col = 0; col < columns; ++col) {
                const at = row * columns + col;
                if (this.attrs[at] !== shown) {
                    shown = this.attrs[at];
                    out += sgrOf(shown);
                }
                out += this.chars[at];
            }
        }
        this.dirty.clear();
        const { row, col, visible } = this.cursor;
        out += `\x1b[0m\x1b[${row + 1};${col + 1}H\x1b[?25${visible ? 'h' : 'l'}`;
        this.terminal.write(out);
    }

    // The screen's text, a row a line, as the cells hold it.
    text() {
        const lines = [];
        for (let row = 0; row < rows; ++row)
            lines.push(this.chars.slice(row * columns, (row + 1) * columns).join(''));
        return lines.join('\n');
    }
}
