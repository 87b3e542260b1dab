// `npm test`: type check, unit tests, build, then the browser tests against the build. Each
// runner prints its own closing lines; the exit code is non-zero when any step failed.
import { spawnSync } from 'node:child_process';

const run = (cmd, args) => {
  console.log(`\n> ${cmd} ${args.join(' ')}`);
  const r = spawnSync(cmd, args, { stdio: 'inherit', env: { ...process.env, TZ: 'Europe/Berlin' } });
  return r.status === 0;
};

let ok = run('svelte-check', ['--tsconfig', './tsconfig.json', '--fail-on-warnings']);
ok = run('vitest', ['run']) && ok;
if (run('vite', ['build'])) {
  ok = run('vitest', ['run', '--config', 'vitest.browser.config.ts']) && ok;
} else {
  console.log('page browser tests: not run, the build failed');
  ok = false;
}
process.exit(ok ? 0 : 1);
