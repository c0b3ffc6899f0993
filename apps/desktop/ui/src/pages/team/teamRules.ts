import { uiText } from '../../i18n';

// Without i, l, o, 0 and 1, which read alike when passed on by hand.
export const PASSWORD_ALPHABET = 'abcdefghjkmnpqrstuvwxyz23456789';

export function randomPassword(
  random: (out: Uint32Array) => Uint32Array = (out) => crypto.getRandomValues(out),
): string {
  const values = random(new Uint32Array(8));
  let pw = '';
  for (const v of values) pw += PASSWORD_ALPHABET[v % PASSWORD_ALPHABET.length];
  return pw;
}

export function accountText(name: string, password: string): string {
  return uiText('账号：{name}　密码：{pw}', { name, pw: password });
}

// Rounded first, so 3590 s reads "1.0 小时" rather than "60 分钟".
export function workTime(secs: number): string {
  if (secs < 60) return uiText('{n} 秒', { n: secs });
  const minutes = Math.round(secs / 60);
  if (minutes < 60) return uiText('{n} 分钟', { n: minutes });
  return uiText('{n} 小时', { n: (secs / 3600).toFixed(1) });
}

export function passRate(passed: number, rejected: number): string {
  const judged = passed + rejected;
  if (judged <= 0) return '—';
  return `${Math.round((passed * 100) / judged)}%`;
}

const ACTION_LABELS: Record<string, string> = {
  login: '登录',
  login_failed: '登录失败',
  save: '保存标注',
  submit: '提交',
  pass: '审核通过',
  reject: '打回',
  label: '类别',
  assign: '分配任务',
  todo: '改为未标注',
  labeled: '改为已标注',
  reviewed: '改为已审核',
  skipped: '跳过',
};

// The explanation column: a failed sign-in row counts the tries it stands for and names the sender.
export function activityDetail(r: { action: string; objects: number | null; detail: string }): string {
  if (r.action === 'login_failed') {
    const tries = uiText('{n} 次', { n: r.objects ?? 0 });
    return r.detail ? `${tries} · ${r.detail}` : tries;
  }
  return r.detail ? r.detail : r.objects ? uiText('{n} 个对象', { n: r.objects }) : '';
}

export function actionLabel(action: string): string {
  const src = ACTION_LABELS[action];
  return src ? uiText(src) : action;
}

export type Period = 'today' | 'week' | 'month' | 'all';

export const PERIODS: { value: Period; label: string }[] = [
  { value: 'today', label: '今天' },
  { value: 'week', label: '近 7 天' },
  { value: 'month', label: '近 30 天' },
  { value: 'all', label: '全部' },
];

// The first second of 2100 UTC: the end of every period.
export const PERIOD_END = 4102444800;

export function periodStart(period: Period, now: Date = new Date()): number {
  const secs = Math.floor(now.getTime() / 1000);
  switch (period) {
    case 'today': {
      const midnight = new Date(now);
      midnight.setHours(0, 0, 0, 0);
      return Math.floor(midnight.getTime() / 1000);
    }
    case 'week':
      return secs - 7 * 86400;
    case 'month':
      return secs - 30 * 86400;
    default:
      return 0;
  }
}

// The local date, as "today" is local too.
export function localDate(now: Date = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

export function csvFileName(projectName: string, now: Date = new Date()): string {
  return uiText('{name}_工作量_{date}.csv', { name: projectName, date: localDate(now) });
}

export function copyText(text: string, then?: () => void): void {
  try {
    navigator.clipboard.writeText(text).then(
      () => then?.(),
      () => {},
    );
  } catch {
    // no clipboard in this page: nothing to tell
  }
}
