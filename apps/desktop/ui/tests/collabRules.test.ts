import { describe, expect, it } from 'vitest';
import {
  KICK_MESSAGE,
  assignedCount,
  liveState,
  mergeHostOptions,
  remoteReaction,
  splitAtPlaceholder,
} from '../src/remote/remoteRules';
import {
  actsAsAnnotator,
  holderBanner,
  planShareEvent,
  rejectBanner,
  showRejectButton,
  tagChecked,
  toggleRejectTag,
  watermarkSpots,
  type EventContext,
} from '../src/editor/page/collabRules';
import {
  hasEnabledMember,
  modeName,
  plainRelayAddress,
  showVistary,
  statusAfterNotice,
} from '../src/pages/team/shareRules';
import type { Member, MemberStats, ShareStatus } from '../src/types';

const OPTS = { allowAi: true, watermark: false, membersEditLabels: true };

describe('browser client reactions to share events', () => {
  it.each([
    [
      'a kick of me signs out with the kick text',
      { kind: 'kick', memberId: 7 },
      { kind: 'signOut', message: KICK_MESSAGE },
    ],
    ['a kick of another member is ignored', { kind: 'kick', memberId: 8 }, null],
    ['a kick with the id as text is not mine', { kind: 'kick', memberId: '7' }, null],
    ['closed ends the workspace', { kind: 'closed' }, { kind: 'closed' }],
    [
      'options with all three replace them',
      { kind: 'options', allowAi: false, watermark: true, membersEditLabels: false },
      { kind: 'options', options: { allowAi: false, watermark: true, membersEditLabels: false } },
    ],
    [
      'options with only the watermark keep the other two',
      { kind: 'options', watermark: true },
      { kind: 'options', options: { allowAi: true, watermark: true, membersEditLabels: true } },
    ],
    [
      'options with a non-boolean value keep the current one',
      { kind: 'options', allowAi: 'no' },
      { kind: 'options', options: OPTS },
    ],
    ['editor kinds are left to the editor', { kind: 'ann', imageId: 1 }, null],
    ['presence is left alone', { kind: 'presence', online: [] }, null],
    ['a payload that is no object', 'closed', null],
    ['no payload', null, null],
  ])('%s', (_n, payload, want) => {
    expect(remoteReaction(payload, 7, OPTS)).toEqual(want);
  });

  it('a kick before the member is known signs nobody out', () => {
    expect(remoteReaction({ kind: 'kick', memberId: 0 }, null, OPTS)).toBeNull();
  });

  it('merging does not change the options passed in', () => {
    const cur = { ...OPTS };
    mergeHostOptions(cur, { allowAi: false });
    expect(cur).toEqual(OPTS);
  });

  it.each([
    ['connected', 'connected'],
    ['reconnecting', 'reconnecting'],
    ['closed', null],
    [{ state: 'connected' }, null],
  ])('live status %j reads %j', (payload, want) => {
    expect(liveState(payload)).toBe(want);
  });

  it.each([
    ['今天提交 {n} 张', ['今天提交 ', ' 张']],
    ['{n} submitted today', ['', ' submitted today']],
    ['Submitted today: {n}', ['Submitted today: ', '']],
    ['Submitted today', ['Submitted today', null]],
  ])('the count text %j splits as %j', (text, want) => {
    expect(splitAtPlaceholder(text, 'n')).toEqual(want);
  });

  it('the assigned count is the member’s own, else today’s', () => {
    const today = { assigned: 5 } as MemberStats;
    expect(assignedCount({ assigned: 9 } as Member, today)).toBe(9);
    expect(assignedCount({ assigned: 0 } as Member, today)).toBe(0);
    expect(assignedCount({} as Member, today)).toBe(5);
    expect(assignedCount(null, today)).toBe(5);
    expect(assignedCount(null, null)).toBe(0);
  });
});

describe('share events in the editor', () => {
  const ctx = (over: Partial<EventContext> = {}): EventContext => ({
    remote: false,
    myId: 0,
    currentId: 5,
    holder: null,
    dirty: false,
    ...over,
  });

  it.each([
    [
      'labels reload the classes on both sides',
      { kind: 'labels', by: 'Ann', what: 'x' },
      ctx(),
      { reloadLabels: true },
    ],
    ['assign reloads the list in a browser', { kind: 'assign' }, ctx({ remote: true, myId: 3 }), { reloadList: true }],
    ['assign is ignored on the desktop', { kind: 'assign' }, ctx(), {}],
    [
      'a save by another member on a clean image reloads it',
      { kind: 'ann', imageId: 5, memberId: 2, by: 'Ann' },
      ctx(),
      { reloadAnnotations: true, requery: 'quiet' },
    ],
    [
      'a save by another member never overwrites my unsaved edits',
      { kind: 'ann', imageId: 5, memberId: 2 },
      ctx({ dirty: true }),
      { requery: 'quiet' },
    ],
    [
      'a save while I am read-only reloads even with a dirty flag',
      { kind: 'ann', imageId: 5, memberId: 2 },
      ctx({ dirty: true, holder: 'Ann' }),
      { reloadAnnotations: true, requery: 'quiet' },
    ],
    ['my own save is ignored', { kind: 'ann', imageId: 5, memberId: 0 }, ctx(), {}],
    ['a save on another image is ignored', { kind: 'ann', imageId: 6, memberId: 2 }, ctx(), {}],
    [
      'a rejection warns with the reviewer’s name',
      { kind: 'status', imageId: 5, memberId: 4, by: 'Rex', action: 'reject', status: 'todo' },
      ctx({ remote: true, myId: 2 }),
      { reloadAnnotations: true, requery: 'quiet', rejectedBy: 'Rex' },
    ],
    [
      'a pass does not warn',
      { kind: 'status', imageId: 5, memberId: 4, by: 'Rex', action: 'pass' },
      ctx(),
      { reloadAnnotations: true, requery: 'quiet' },
    ],
    [
      'a lock released while someone holds mine re-queries with notice',
      { kind: 'lock', imageId: 5, holder: null },
      ctx({ holder: 'Ann' }),
      { requery: 'notify' },
    ],
    ['a lock released while nobody holds it is nothing', { kind: 'lock', imageId: 5, holder: null }, ctx(), {}],
    ['a lock taken is nothing', { kind: 'lock', imageId: 5, holder: 'Ann' }, ctx({ holder: 'Ann' }), {}],
    ['no image open', { kind: 'ann', imageId: 5, memberId: 2 }, ctx({ currentId: null }), {}],
    [
      'presence, kick, options and closed are not the editor’s',
      { kind: 'closed', imageId: 5 },
      ctx({ holder: 'A' }),
      {},
    ],
  ])('%s', (_n, payload, c, want) => {
    expect(planShareEvent(payload, c)).toEqual(want);
  });

  it('a reviewer’s name that looks like markup stays a plain text', () => {
    const plan = planShareEvent(
      { kind: 'status', imageId: 1, memberId: 2, action: 'reject', by: '<b>x</b>' },
      ctx({ currentId: 1 }),
    );
    expect(plan.rejectedBy).toBe('<b>x</b>');
  });
});

describe('reject dialog tags', () => {
  it.each([
    ['', '漏标', true, '漏标'],
    ['漏标', '框不准', true, '漏标；框不准'],
    ['左边没标', '漏标', true, '左边没标；漏标'],
    ['漏标；左边没标', '漏标', false, '左边没标'],
    ['；；漏标；', '框不准', true, '漏标；框不准'],
    ['漏标；漏标', '漏标', true, '漏标'],
    ['漏标了', '漏标', true, '漏标了；漏标'],
  ])('%j with %s set to %s gives %j', (reason, tag, on, want) => {
    expect(toggleRejectTag(reason, tag, on)).toBe(want);
  });

  it.each([
    ['漏标；框不准', '框不准', true],
    ['漏标了', '漏标', false],
    ['', '漏标', false],
  ])('%j has %s checked: %s', (reason, tag, want) => {
    expect(tagChecked(reason, tag)).toBe(want);
  });
});

describe('banners and the reject button', () => {
  const info = (over = {}) => ({ assignee: 'Ann', labeledBy: 'Ann', reviewedBy: 'Rex', rejectReason: '漏标', ...over });

  it.each([
    [
      'an annotator is told to submit',
      info(),
      true,
      { message: '被打回：漏标', description: '审核：Rex。改好后点「提交并下一张」' },
    ],
    [
      'others are told to approve',
      info(),
      false,
      { message: '被打回：漏标', description: '审核：Rex。改好后点「通过并下一张」' },
    ],
    [
      'without a reviewer no description',
      info({ reviewedBy: null }),
      true,
      { message: '被打回：漏标', description: null },
    ],
    ['no reason no banner', info({ rejectReason: '' }), true, null],
  ])('%s', (_n, i, annotator, want) => {
    expect(rejectBanner(i, annotator)).toEqual(want);
  });

  it('no assignment info no banner; the holder banner names the holder', () => {
    expect(rejectBanner(null, false)).toBeNull();
    expect(holderBanner('Ann')).toBe('「Ann」正在标这张图，你现在只能看，他的改动会实时显示');
  });

  it.each([
    [true, false, null, 'labeled', true],
    [true, false, null, 'reviewed', true],
    [true, false, null, 'todo', false],
    [true, false, null, 'skipped', false],
    [false, false, null, 'labeled', false],
    [true, true, 'reviewer', 'labeled', true],
    [true, true, 'annotator', 'labeled', false],
    [true, true, 'admin', 'labeled', false],
    [true, true, 'Reviewer', 'labeled', false],
  ] as const)(
    'collab %s, remote %s, role %s, status %s: reject shown %s',
    (collabActive, remote, role, status, want) => {
      expect(showRejectButton({ collabActive, remote, role, status })).toBe(want);
    },
  );

  it.each([
    [false, 'annotator', false],
    [false, null, false],
    [true, 'annotator', true],
    [true, 'reviewer', false],
    [true, 'admin', false],
    [true, 'Admin', true],
    [true, 'owner', true],
    [true, null, true],
  ] as const)('remote %s with role %s acts as an annotator: %s', (remote, role, want) => {
    expect(actsAsAnnotator(remote, role)).toBe(want);
  });

  it('places 24 watermark copies in a 4 by 6 grid', () => {
    const spots = watermarkSpots();
    expect(spots).toHaveLength(24);
    expect(spots[0]).toEqual({ left: '2%', top: '4%' });
    expect(spots[5]).toEqual({ left: '28%', top: '21%' });
    expect(spots[23]).toEqual({ left: '80%', top: '89%' });
  });
});

describe('sharing card rules', () => {
  const running: ShareStatus = {
    running: true,
    options: {} as ShareStatus['options'],
    lanUrls: ['http://10.0.0.2:8765/'],
    relay: { state: 'online', url: 'https://r/x', error: null },
    online: [{ memberId: 1, name: 'Ann', role: 'annotator', imageId: 3, since: 1 }],
  };

  it('a full status replaces the current one', () => {
    const next = { ...running, lanUrls: [] };
    expect(statusAfterNotice(running, next)).toBe(next);
  });

  it('a stop notice turns the current status into a stopped copy', () => {
    expect(statusAfterNotice(running, { running: false })).toEqual({
      ...running,
      running: false,
      online: [],
      relay: { state: 'off', url: '', error: '' },
    });
  });

  it('a stop notice without a status changes nothing', () => {
    expect(statusAfterNotice(null, { running: false })).toBeNull();
  });

  it.each([
    [true, 'lan', true],
    [false, 'lan', false],
    [false, 'vistary', true],
  ] as const)('platform %s with mode %s shows the official relay: %s', (on, mode, want) => {
    expect(showVistary(on, mode)).toBe(want);
  });

  it.each([
    ['relay', 'http://relay.example/', true],
    ['relay', ' \tws://127.0.0.1:9000/base\n', true],
    ['relay', 'https://relay.example/', false],
    ['relay', 'wss://relay.example', false],
    ['relay', 'relay.example/http://', false],
    ['relay', 'HTTP://relay.example', false],
    ['relay', '', false],
    ['lan', 'http://relay.example/', false],
    ['vistary', 'http://relay.example/', false],
  ] as const)('mode %s with the relay address %j warns of plain text: %s', (mode, address, want) => {
    expect(plainRelayAddress(mode, address)).toBe(want);
  });

  it('counts only enabled members and names the modes', () => {
    expect(hasEnabledMember([])).toBe(false);
    expect(hasEnabledMember([{ disabled: true } as Member])).toBe(false);
    expect(hasEnabledMember([{ disabled: true } as Member, { disabled: false } as Member])).toBe(true);
    expect([modeName('lan'), modeName('relay'), modeName('vistary'), modeName('odd')]).toEqual([
      '局域网',
      '在线 · 自建中转',
      '在线 · 澄眺官方中转',
      'odd',
    ]);
  });
});
