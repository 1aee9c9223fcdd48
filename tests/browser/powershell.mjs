// Reading PowerShell without PowerShell: a PowerShell grammar (tree-sitter, loaded from its .wasm)
// gives the syntax tree, and the arguments of a command are read from it the way PowerShell reads
// them. Where the grammar reads less than PowerShell does, the reading here applies PowerShell's
// rule itself, so text that the grammar takes for one thing and PowerShell for another fails:
//
// - Typographic quotes: PowerShell ends a single-quoted string at U+2018-U+201B as at ', and a
//   double-quoted one at U+201C-U+201E as at "; the grammar knows only the ASCII quotes. A
//   single-quoted literal is therefore walked again here, and a bare word may hold neither.
// - Numeric suffixes: the grammar has no `L` (long) suffix, so 0xFFFFFFFFL is a parse error to
//   it; `numberSuffixesRead` takes the suffix Windows PowerShell 5.1 knows off before parsing,
//   and `newerNumberSuffixes` finds those of PowerShell 7, which the grammar reads as words.
// - `<#` inside a line comment: PowerShell ends a line comment at the line's end, whatever it
//   holds, while the grammar opens a block comment there; comment lines are checked by rule.
import { createRequire } from 'node:module';
import { Language, Parser } from 'web-tree-sitter';

const require = createRequire(import.meta.url);

export async function powershellParser() {
  await Parser.init();
  const language = await Language.load(require.resolve('tree-sitter-powershell/tree-sitter-powershell.wasm'));
  const parser = new Parser();
  parser.setLanguage(language);
  return parser;
}

// The syntax tree of the text, or an error naming each place the grammar could not read.
export function parse(parser, text, what) {
  const root = parser.parse(text).rootNode;
  if (root.hasError) {
    const faults = [];
    const walk = (node) => {
      if (node.isError || node.isMissing) {
        faults.push(`${node.isMissing ? `missing ${node.type}` : 'cannot read'} at ${node.startPosition.row + 1}:` +
          `${node.startPosition.column + 1} ${JSON.stringify(node.text.slice(0, 40))}`);
      } else if (node.hasError) {
        for (const child of node.children) walk(child);
      }
    };
    walk(root);
    throw new Error(`${what}: parse error: ${faults.join('; ')}\n  in ${JSON.stringify(text)}`);
  }
  return root;
}

// Windows PowerShell 5.1 knows the numeric suffix L (long), and D (decimal) only after a
// decimal number; those the grammar does not know are taken off here.
export function numberSuffixesRead(text) {
  return text.replace(/(?<![\w$.-])(0x[0-9a-f]+|\d+)l(?![\w.])/gi, '$1');
}

// The numbers with a suffix that only PowerShell 7 has (U, UL, US, UY, Y, S, N), which Windows
// PowerShell 5.1 refuses and the grammar reads as a word.
export function newerNumberSuffixes(text) {
  return text.match(/(?<![\w$.-])(0x[0-9a-f]+|\d+)(u[lsy]?|[ysn])(?![\w.])/gi) ?? [];
}

export function nodesOfType(node, type) {
  const found = node.type === type ? [node] : [];
  for (const child of node.namedChildren) found.push(...nodesOfType(child, type));
  return found;
}

const singleQuotes = /['\u2018-\u201b]/u;
const doubleQuotes = /["\u201c-\u201e]/u;

// A single-quoted literal as PowerShell reads it: it opens at any single quote and ends at the
// next one that is not doubled; the pair stands for its second quote.
function verbatimValue(text, what) {
  const chars = [...text];
  let value = '';
  for (let i = 1; i < chars.length; i += 1) {
    if (!singleQuotes.test(chars[i])) {
      value += chars[i];
    } else if (i + 1 < chars.length && singleQuotes.test(chars[i + 1])) {
      value += chars[i + 1];
      i += 1;
    } else if (i === chars.length - 1) {
      return value;
    } else {
      throw new Error(`${what}: PowerShell ends the literal at ${JSON.stringify(chars[i])}, ` +
        `before ${JSON.stringify(chars.slice(i + 1).join(''))}`);
    }
  }
  throw new Error(`${what}: the literal ${JSON.stringify(text)} is not closed`);
}

// What PowerShell would take for a number rather than a word: a decimal or hex number, with an
// exponent, a type suffix or a multiplier (1e-05, 1e-0d, 12kb).
const numberLike = /^(?:0x[0-9a-f]+|(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?)(?:[ldsyn]|u[lsy]?)?(?:[kmgtp]b)?$/i;

// A bare word that PowerShell passes as exactly its text: ASCII letters, digits and . : _ -,
// starting with a letter or digit, and not a number. No quote, backtick, $, ;, ( or # stands bare.
const bareWord = /^[A-Za-z0-9][A-Za-z0-9._:-]*$/;

// Only single-child nodes pass through: an operator, a second element or anything else makes a
// node of more children, which the readers below refuse unless they know it.
function unwrapped(node) {
  while (node.childCount === 1) node = node.child(0);
  return node;
}

// A parenthesised concatenation of single-quoted literals and [char] casts of hex numbers that
// starts with a literal, so that + joins strings: the form that builds a control character.
function builtValue(node, what) {
  const parts = [];
  const walk = (current) => {
    current = unwrapped(current);
    if (current.type === 'additive_expression' && current.childCount === 3 && current.child(1).type === '+') {
      walk(current.child(0));
      walk(current.child(2));
    } else if (current.type === 'verbatim_string_characters') {
      parts.push({ literal: true, value: verbatimValue(current.text, what) });
    } else if (current.type === 'cast_expression' && current.childCount === 2 && current.child(0).text === '[char]') {
      const number = unwrapped(current.child(1));
      if (number.type !== 'hexadecimal_integer_literal' || !/^0x[0-9a-f]{1,6}$/i.test(number.text)) {
        throw new Error(`${what}: [char] of ${JSON.stringify(number.text)}`);
      }
      parts.push({ literal: false, value: String.fromCodePoint(Number.parseInt(number.text.slice(2), 16)) });
    } else {
      throw new Error(`${what}: ${current.type} ${JSON.stringify(current.text)} in a built argument`);
    }
  };
  const inner = node.namedChildren;
  if (inner.length !== 1) throw new Error(`${what}: ${JSON.stringify(node.text)} is not one expression`);
  walk(inner[0]);
  if (!parts[0].literal) throw new Error(`${what}: ${JSON.stringify(node.text)} does not start with a literal`);
  return parts.map((part) => part.value).join('');
}

// The text PowerShell passes for one command argument, when the argument is nothing but text (a
// bare word, a literal, a double-quoted string without $ or backtick, a built concatenation) or a
// whole number; anything that could run or read something (a variable, $(), a script block, a
// command, an array) is an error naming it.
export function argumentValue(node, what) {
  const argument = unwrapped(node);
  switch (argument.type) {
    case 'generic_token':
      if (!bareWord.test(argument.text) || numberLike.test(argument.text)) {
        throw new Error(`${what}: ${JSON.stringify(argument.text)} does not stand bare`);
      }
      return argument.text;
    case 'decimal_integer_literal':
      // PowerShell passes the number, whose text is the literal's only without leading zeros.
      if (/^(?:0|[1-9]\d*)$/.test(argument.text)) return argument.text;
      break;
    case 'verbatim_string_characters':
      return verbatimValue(argument.text, what);
    case 'expandable_string_literal': {
      const inner = argument.text.slice(1, -1);
      if (argument.namedChildCount > 0 || /[$`]/.test(inner) || doubleQuotes.test(inner)) {
        throw new Error(`${what}: ${JSON.stringify(argument.text)} expands or ends early`);
      }
      return inner;
    }
    case 'parenthesized_expression':
      return builtValue(argument, what);
    default:
  }
  throw new Error(`${what}: ${argument.type} ${JSON.stringify(argument.text)} is not plain text`);
}

// The one command of a line: its name and each parameter with its argument (null where a
// parameter is followed by the next parameter or nothing). A second statement, a pipe, a chain
// (&&, ||), a comment or an argument that follows another is an error.
export function oneCommand(root, what) {
  const statements = root.namedChildren.flatMap((child) =>
    child.type === 'statement_list' ? child.namedChildren : [child]);
  if (statements.length !== 1 || statements[0].type !== 'pipeline') {
    throw new Error(`${what}: ${statements.length} statements (${statements.map((s) => s.type)}), not one command`);
  }
  const chain = statements[0];
  if (chain.childCount !== 1 || chain.child(0).childCount !== 1 || chain.child(0).child(0).type !== 'command') {
    throw new Error(`${what}: a pipeline or chain, not one command`);
  }
  const command = chain.child(0).child(0);
  const elements = command.childForFieldName('command_elements');
  const parameters = [];
  for (const element of elements?.namedChildren ?? []) {
    if (element.type === 'command_argument_sep') continue;
    if (element.type === 'command_parameter') {
      parameters.push({ name: element.text, argument: null });
    } else if (parameters.length > 0 && parameters.at(-1).argument === null) {
      parameters.at(-1).argument = element;
    } else {
      throw new Error(`${what}: a further argument ${JSON.stringify(element.text)}`);
    }
  }
  return { name: command.childForFieldName('command_name').text, parameters };
}
