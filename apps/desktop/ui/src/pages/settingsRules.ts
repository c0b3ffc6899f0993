import { uiText } from '../i18n';
import type { EnvStatus, Settings, TorchVariant } from '../types';

export const BUILDS: readonly { value: TorchVariant; label: string }[] = [
  { value: 'cu130', label: 'CUDA 13.0（需要较新的驱动）' },
  { value: 'cu128', label: 'CUDA 12.8（RTX 50 系列等新显卡）' },
  { value: 'cu126', label: 'CUDA 12.6' },
  { value: 'cu118', label: 'CUDA 11.8（较老的显卡和驱动）' },
  { value: 'cpu', label: 'CPU 版（没有 NVIDIA 显卡）' },
  { value: 'mps', label: 'macOS 版（Apple 芯片用 MPS 加速）' },
];

// The builds the Select offers for a recommended variant: only the macOS one for "mps", all the
// others otherwise, the recommended one marked.
export function buildOptions(variant: string): { value: TorchVariant; label: string }[] {
  const list = variant === 'mps' ? BUILDS.filter((b) => b.value === 'mps') : BUILDS.filter((b) => b.value !== 'mps');
  return list.map((b) => {
    const label = b.value === 'cu126' ? b.label : uiText(b.label);
    return { value: b.value, label: b.value === variant ? uiText('{label}（推荐）', { label }) : label };
  });
}

export function chosenBuild(chosen: string | null, status: EnvStatus | null): string {
  return chosen ?? status?.variant ?? 'cpu';
}

const GIB = 2 ** 30;
const MIB = 2 ** 20;

export function formatSize(bytes: number): string {
  return bytes >= GIB ? `${(bytes / GIB).toFixed(2)} GB` : `${(bytes / MIB).toFixed(1)} MB`;
}

export function formatSpeed(bytesPerSecond: number): string {
  return bytesPerSecond >= MIB
    ? `${(bytesPerSecond / MIB).toFixed(1)} MB/s`
    : `${(bytesPerSecond / 1024).toFixed(0)} KB/s`;
}

export function remainingText(downloaded: number, total: number, speed: number): string {
  if (!speed || total <= downloaded) return '';
  const s = Math.round((total - downloaded) / speed);
  if (s >= 60) return ' · ' + uiText('剩余约 {m} 分 {s} 秒', { m: Math.floor(s / 60), s: s % 60 });
  return ' · ' + uiText('剩余约 {s} 秒', { s });
}

export const LOG_LIMIT = 401;

export function appendLog(lines: readonly string[], line: string): string[] {
  const next = [...lines, line];
  return next.length > LOG_LIMIT ? next.slice(next.length - LOG_LIMIT) : next;
}

// A text field's value as stored: trimmed, null when empty.
// The folder the environment goes to when no place is set: the one the back end reports while
// none is set, else the usual local data folder.
export function defaultEnvRoot(status: EnvStatus | null): string {
  const dir = status?.envDir ?? '';
  if (!status?.settings?.envRoot && dir.endsWith('/env')) return dir.slice(0, -'/env'.length);
  return '~/.local/share/com.dovecrest.tagloom';
}

export function storedText(text: string): string | null {
  const t = text.trim();
  return t ? t : null;
}

export function mirrorOf(status: EnvStatus | null): string {
  return status?.settings?.mirror ?? 'china';
}

export function withPatch(settings: Settings, patch: Partial<Settings>): Settings {
  return { ...settings, ...patch };
}
