// Prints one plain closing line, "<label>: N passed, N failed", that CI logs can be read for.
import type { Reporter } from 'vitest/reporters';

type Task = { type: string; mode?: string; result?: { state?: string }; tasks?: Task[] };

export default class SummaryReporter implements Reporter {
  constructor(private readonly options: { label?: string } = {}) {}

  onFinished(files: Task[] = [], errors: unknown[] = []): void {
    let passed = 0;
    let failed = errors.length;
    const walk = (t: Task) => {
      if (t.tasks) t.tasks.forEach(walk);
      if (t.type !== 'test') return;
      if (t.result?.state === 'pass') passed += 1;
      else if (t.result?.state === 'fail') failed += 1;
    };
    files.forEach((f) => {
      if (f.result?.state === 'fail' && !f.tasks?.length) failed += 1;
      walk(f);
    });
    console.log(`${this.options.label ?? 'tests'}: ${passed} passed, ${failed} failed`);
  }
}
