// Runs a checker command with its standard streams on pipes, as the worker runs it, and prints its
// answers: the formula lists of the file <lists> (one per line) go to one process, each after the
// answer to the one before; with --alone each list goes to a process of its own, followed by the
// end of its input. A failed or silent checker ends this with code 1 and its standard error.
//   node checker_over_pipes.cjs [--alone] <lists> <program> [arguments...]
// Under wine, a Windows program's standard streams work only on pipes that a Windows program
// made: this runs under node.exe, and its own streams are files.
'use strict';
const {spawn} = require('child_process');
const fs = require('fs');
const readline = require('readline');

const args = process.argv.slice(2);
const alone = args[0] === '--alone';
if (alone) args.shift();
const [listsFile, program, ...programArgs] = args;
const lists = fs.readFileSync(listsFile, 'utf8').split('\n').filter((line) => line !== '');

function fail(message) {
  process.stderr.write(message + '\n');
  process.exit(1);
}

// Starts the checker; `onLine` gets each line of its output, `onEnd` its exit code.
function start(onLine, onEnd) {
  const child = spawn(program, programArgs, {stdio: ['pipe', 'pipe', 'pipe'], windowsHide: true});
  let errors = '';
  child.stderr.on('data', (data) => { errors += data; });
  child.on('error', (error) => fail('cannot start ' + program + ': ' + error.message));
  readline.createInterface({input: child.stdout, crlfDelay: Infinity}).on('line', onLine);
  child.on('close', (code) => onEnd(code, errors));
  return child;
}

const answers = [];
function finish() {
  if (answers.length !== lists.length) fail(answers.length + ' answers to ' + lists.length + ' lists');
  fs.writeSync(1, answers.map((answer) => answer + '\n').join(''));
}

if (alone) {
  let next = 0;
  const one = () => {
    if (next === lists.length) return finish();
    const got = [];
    const child = start((line) => got.push(line), (code, errors) => {
      if (code !== 0 || got.length !== 1) fail('list ' + next + ': exit ' + code + ', ' + got.length + ' answers\n' + errors);
      answers.push(got[0]);
      ++next;
      one();
    });
    child.stdin.end(lists[next] + '\n');
  };
  one();
} else {
  const child = start((line) => {
    answers.push(line);
    if (answers.length < lists.length) child.stdin.write(lists[answers.length] + '\n');
    else child.stdin.end();
  }, (code, errors) => {
    if (code !== 0) fail('exit ' + code + '\n' + errors);
    finish();
  });
  child.stdin.write(lists[0] + '\n');
}
