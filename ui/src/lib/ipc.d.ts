// window.__ipc, defined by the shell's script at document start.
interface HostBridge {
  invoke(cmd: string, args: unknown): Promise<unknown>;
  callback(fn: (value: unknown) => void): number;
  deliver(id: number, value: unknown): void;
}

interface Window {
  __ipc?: HostBridge;
}
