// How the sharing card's status follows the back end's events.
import { uiText } from '../../i18n';
import type { Member, PresenceEntry, ShareOptions, ShareStatus } from '../../types';

export const DEFAULT_PORT = 8765;

export function modeName(mode: string): string {
  switch (mode) {
    case 'lan':
      return uiText('局域网');
    case 'relay':
      return uiText('在线 · 自建中转');
    case 'vistary':
      return uiText('在线 · 澄眺官方中转');
    default:
      return mode;
  }
}

export function hasEnabledMember(members: Member[]): boolean {
  return members.some((m) => !m.disabled);
}

// The back end turns "http://" into "ws://" and anything without a scheme into "wss://"; the
// scheme is matched as typed, after the same trimming, so the warning follows what it connects to.
export function plainRelayAddress(mode: ShareOptions['mode'] | undefined, address: string | undefined): boolean {
  if (mode !== 'relay') return false;
  const a = (address ?? '').replace(/^[ \t\n\r\f\v]+|[ \t\n\r\f\v]+$/g, '');
  return a.startsWith('http://') || a.startsWith('ws://');
}

export function showVistary(platformOn: boolean, mode: ShareOptions['mode'] | undefined): boolean {
  return platformOn || mode === 'vistary';
}

// A status payload without options is the notice that the share stopped.
export function statusAfterNotice(current: ShareStatus | null, payload: unknown): ShareStatus | null {
  const p = payload as ShareStatus | null;
  if (p && typeof p === 'object' && p.options) return p;
  if (!current) return null;
  return { ...current, running: false, online: [], relay: { state: 'off', url: '', error: '' } };
}

export function runningOf(payload: unknown): boolean {
  return !!payload && typeof payload === 'object' && (payload as ShareStatus).running === true;
}

export function onlineMap(status: ShareStatus | null): Map<number, PresenceEntry> {
  return new Map((status?.online ?? []).map((e) => [e.memberId, e]));
}
