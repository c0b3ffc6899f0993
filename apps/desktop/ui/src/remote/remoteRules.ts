// Decisions of the collaborator's browser client, kept apart from React so they can be tabled.
import type { HostOptions, Member, MemberStats, ShareInfo } from '../types';

export type RemoteView = 'loading' | 'login' | 'app' | 'closed';
export type LiveState = 'connected' | 'reconnecting';

export const STATS_EVERY_MS = 60000;

export const KICK_MESSAGE = '发起人把你的账号停用或改了密码，请重新登录';
export const EXPIRED_MESSAGE = '登录已失效，请重新登录';

export type RemoteReaction =
  { kind: 'signOut'; message: string } | { kind: 'closed' } | { kind: 'options'; options: HostOptions } | null;

function flag(v: unknown, fallback: boolean): boolean {
  return typeof v === 'boolean' ? v : fallback;
}

// An options event may carry only some of the three switches; the rest keep their value.
export function mergeHostOptions(current: HostOptions, event: Record<string, unknown>): HostOptions {
  return {
    allowAi: flag(event.allowAi, current.allowAi),
    watermark: flag(event.watermark, current.watermark),
    membersEditLabels: flag(event.membersEditLabels, current.membersEditLabels),
  };
}

// What the frame does with a share event while the workspace is shown; the editor handles the rest.
export function remoteReaction(payload: unknown, myId: number | null, options: HostOptions): RemoteReaction {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  switch (p.kind) {
    case 'kick':
      return myId != null && p.memberId === myId ? { kind: 'signOut', message: KICK_MESSAGE } : null;
    case 'closed':
      return { kind: 'closed' };
    case 'options':
      return { kind: 'options', options: mergeHostOptions(options, p) };
    default:
      return null;
  }
}

export function liveState(payload: unknown): LiveState | null {
  return payload === 'connected' || payload === 'reconnecting' ? payload : null;
}

// A translated text split around one placeholder; without it the whole text stands alone (null after).
export function splitAtPlaceholder(text: string, name: string): [string, string | null] {
  const mark = `{${name}}`;
  const at = text.indexOf(mark);
  if (at < 0) return [text, null];
  return [text.slice(0, at), text.slice(at + mark.length)];
}

export function assignedCount(me: Member | null, today: MemberStats | null): number {
  return typeof me?.assigned === 'number' ? me.assigned : (today?.assigned ?? 0);
}

// Whatever answers "api/info" on an address that is no share (an empty body, a page) is no host.
export function shareInfoOf(reply: unknown): ShareInfo | null {
  if (!reply || typeof reply !== 'object') return null;
  const r = reply as Record<string, unknown>;
  return typeof r.project === 'string' && typeof r.hostName === 'string' ? (reply as ShareInfo) : null;
}
