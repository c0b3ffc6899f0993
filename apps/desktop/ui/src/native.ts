import { call } from './transport';

// The shell's dialog plugin: a picked path, several paths, or null when cancelled.
export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return call<string | string[] | null>('plugin:dialog|open', { options });
}

export function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  return call<string | null>('plugin:dialog|save', { options });
}

export async function pickFolder(title: string): Promise<string | null> {
  const picked = await openDialog({ directory: true, title });
  return Array.isArray(picked) ? (picked[0] ?? null) : picked;
}

export function appVersion(): Promise<string> {
  return call<string>('plugin:app|version');
}
