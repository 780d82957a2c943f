// A reporter for `node --test`: one summary line per test file, then every failure in full
// (with the output of its file), then one line for the whole run. Used by `npm test` and
// `npm run test:js`:  node --test --test-reporter=./scripts/test-reporter.mjs tests/js/
import path from 'node:path';
import { inspect } from 'node:util';

const name = (file) => (file ? path.relative(process.cwd(), file) : '(no file)');

export default async function* reporter(source) {
  const files = new Map();
  const fileOf = (file) => {
    const key = name(file);
    if (!files.has(key)) files.set(key, { pass: 0, fail: 0, skip: 0, ms: 0, output: [], failures: [] });
    return files.get(key);
  };
  const total = { pass: 0, fail: 0, skip: 0 };
  let duration = 0;
  for await (const { type, data } of source) {
    if (type === 'test:stdout' || type === 'test:stderr') {
      fileOf(data.file).output.push(data.message);
    } else if (type === 'test:pass' || type === 'test:fail') {
      const entry = fileOf(data.file);
      // A test that has subtests counts through them: its failure for theirs is no more news.
      if (data.details?.type === 'suite' || data.details?.error?.failureType === 'subtestsFailed') {
        continue;
      }
      if (type === 'test:fail') {
        // The failure of a file that could not run at all comes as a test named by its path.
        entry.fail++;
        total.fail++;
        entry.failures.push(data);
      } else if (data.skip !== undefined || data.todo !== undefined) {
        entry.skip++;
        total.skip++;
      } else {
        entry.pass++;
        total.pass++;
      }
      if (data.nesting === 0) entry.ms += data.details?.duration_ms ?? 0;
    } else if (type === 'test:diagnostic' && data.nesting === 0) {
      const match = /^duration_ms ([\d.]+)/.exec(data.message);
      if (match) duration = Number(match[1]);
    }
  }
  for (const [file, entry] of files) {
    if (entry.pass + entry.fail + entry.skip === 0) continue;
    const skipped = entry.skip ? `, ${entry.skip} skipped` : '';
    yield `${file}: ${entry.pass} passed, ${entry.fail} failed${skipped}` +
      ` (${(entry.ms / 1000).toFixed(1)} s)\n`;
  }
  for (const [file, entry] of files) {
    for (const failure of entry.failures) {
      const where = failure.line ? `:${failure.line}` : '';
      yield `\nFAILED ${file}${where}: ${failure.name}\n`;
      const error = failure.details?.error;
      yield `${inspect(error?.cause ?? error, { depth: 4 }).replace(/^/gm, '  ')}\n`;
    }
    if (entry.failures.length > 0 && entry.output.length > 0) {
      yield `\nOutput of ${file}:\n${entry.output.join('')}`;
    }
  }
  yield `JavaScript tests: ${total.pass} passed, ${total.fail} failed` +
    `${total.skip ? `, ${total.skip} skipped` : ''} (${(duration / 1000).toFixed(1)} s)\n`;
}
