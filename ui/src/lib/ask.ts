// The confirm helper behind the library's delete question: a native yes/no box. The page loads
// it on first use (`await import('./lib/ask')`); it is built as a chunk of its own and must
// import nothing, or the build would split off a shared chunk the program does not embed.

export interface AskOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
}

/** Resolves true exactly when the user pressed the yes button. */
export async function ask(message: string, options: AskOptions = {}): Promise<boolean> {
  const ipc = window.__ipc;
  if (!ipc) throw new Error('the host bridge is not available');
  const label = await ipc.invoke('plugin:dialog|message', {
    message,
    title: options.title,
    kind: options.kind,
    buttons: 'YesNo',
  });
  return label === 'Yes';
}
