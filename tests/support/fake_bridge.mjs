// A stand-in for whatsapp-bridge/bridge.mjs that speaks its line protocol, for the bridge client's
// tests. It follows scenario.json in the folder of its --db file:
//   start: lines written at once (objects as JSON, texts as they stand)
//   stderr: a text written at once to standard error
//   exit_after_start: exit code to end with right after them
//   on: {op: plan or [plans, used in turn]}, a plan being
//     {result} or {error} to answer, silent: true for no answer, garbage: "line" instead of one,
//     before: [lines ahead of the answer], then: [further lines], delay_ms, crash: exit code
//     instead of answering, exit: code after it
// It records its arguments and every request in record.jsonl beside scenario.json. A request
// that whatsapp-bridge/protocol.json does not describe is answered with an error saying so.
import { appendFileSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { requestOutsideProtocol } from '../../whatsapp-bridge/test_support/protocol_check.mjs';

const args = process.argv.slice(2);
const folder = dirname(args[args.indexOf('--db') + 1]);
const scenario = JSON.parse(readFileSync(join(folder, 'scenario.json'), 'utf8'));
const record = (entry) =>
  appendFileSync(join(folder, 'record.jsonl'), JSON.stringify(entry) + '\n');
const write = (line) =>
  process.stdout.write((typeof line === 'string' ? line : JSON.stringify(line)) + '\n');

record({ argv: args });
if (scenario.stderr !== undefined) {
  process.stderr.write(scenario.stderr);
}
for (const line of scenario.start ?? []) {
  write(line);
}
if (scenario.exit_after_start !== undefined) {
  process.exit(scenario.exit_after_start);
}

const nextPlan = (op) => {
  const plans = scenario.on?.[op];
  if (Array.isArray(plans)) {
    return plans.shift() ?? { error: 'no more plans' };
  }
  return plans ?? (op === 'stop' ? { result: null, exit: 0 } : { error: 'unscripted' });
};

const input = createInterface({ input: process.stdin });
input.on('line', (line) => {
  const request = JSON.parse(line);
  record({ request });
  const outside = requestOutsideProtocol(request);
  const plan = outside ? { error: `outside the protocol: ${outside}` } : nextPlan(request.op);
  setTimeout(() => {
    if (plan.crash !== undefined) {
      process.exit(plan.crash);
    }
    for (const before of plan.before ?? []) {
      write(before);
    }
    if (plan.garbage !== undefined) {
      write(plan.garbage);
    } else if (!plan.silent) {
      write(
        'error' in plan
          ? { id: request.id, error: plan.error }
          : { id: request.id, result: plan.result ?? null },
      );
    }
    for (const then of plan.then ?? []) {
      write(then);
    }
    if (plan.exit !== undefined) {
      process.exit(plan.exit);
    }
  }, plan.delay_ms ?? 0);
});
input.on('close', () => process.exit(0));
