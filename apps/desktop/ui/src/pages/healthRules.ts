import { uiLocale, uiText } from '../i18n';
import type { HealthIssue, HealthReport } from '../types';

export type HealthKindKey = HealthIssue['kind'] | 'dup_image';

export interface HealthKind {
  key: HealthKindKey;
  name: string;
  color: string;
  tip: string;
  needsModel: boolean;
}

// The order of the cards and of the default choice.
export const HEALTH_KINDS: HealthKind[] = [
  { key: 'missing', name: '疑似漏标', color: '#e5534b', tip: '模型很确定这里有目标，但没有标注', needsModel: true },
  {
    key: 'wrong_class',
    name: '疑似类别错',
    color: '#e5534b',
    tip: '框的位置对上了，但标注的类别和模型判断的不一样',
    needsModel: true,
  },
  {
    key: 'loose_box',
    name: '框不准',
    color: '#e7a33e',
    tip: '类别一致，但框和模型预测的重合度低，可能画偏或大小不对',
    needsModel: true,
  },
  {
    key: 'extra_box',
    name: '疑似多余框',
    color: '#e7a33e',
    tip: '标了框，但模型在这个位置什么都没看到',
    needsModel: true,
  },
  { key: 'tiny_box', name: '极小框', color: '#9b7bf2', tip: '短边小于 8 像素，模型几乎学不到', needsModel: false },
  { key: 'dup_box', name: '重复框', color: '#9b7bf2', tip: '同一张图里同类别的两个框几乎完全重叠', needsModel: false },
  {
    key: 'dup_image',
    name: '重复图片',
    color: '#3d8bfd',
    tip: '画面几乎一样的图片，会让评估结果虚高',
    needsModel: false,
  },
  { key: 'no_label', name: '无类别', color: '#9aa1ab', tip: '框没有类别，不会参与训练', needsModel: false },
];

export const HEALTH_PAGE_SIZE = 48;

export function kindOf(key: HealthKindKey): HealthKind {
  return HEALTH_KINDS.find((k) => k.key === key) ?? HEALTH_KINDS[0];
}

export function kindCount(report: HealthReport, key: HealthKindKey): number {
  if (key === 'dup_image') return report.dupGroups.length;
  return report.issues.filter((i) => i.kind === key).length;
}

// The selection stays while its kind has findings; otherwise the first kind that has some, or
// `missing` when nothing was found at all.
export function effectiveKind(report: HealthReport, selected: HealthKindKey | null): HealthKindKey {
  if (selected && kindCount(report, selected) > 0) return selected;
  return HEALTH_KINDS.find((k) => kindCount(report, k.key) > 0)?.key ?? 'missing';
}

// A label's name from the report's class list; "未分类" when the id is absent or unknown.
export function labelName(report: HealthReport, labelId: number | null | undefined): string {
  const found = labelId == null ? undefined : report.classes.find((c) => c.labelId === labelId);
  return found ? found.name : uiText('未分类');
}

// The class the model saw, by the model's own name when the report has it.
export function predictedName(report: HealthReport, issue: HealthIssue): string {
  return issue.predLabel || labelName(report, issue.predLabelId);
}

// Findings plus duplicate groups: what "体检完成，发现 {n} 处问题" counts.
export function findingCount(report: HealthReport): number {
  return report.issues.length + report.dupGroups.length;
}

// Images a "keep the first of each group" deletion removes.
export function extraImages(groups: number[][]): number[] {
  return groups.flatMap((g) => g.slice(1));
}

export function barScale(values: number[]): number {
  return Math.max(1, ...values);
}

export function progressPercent(p: { done: number; total: number } | null): number {
  if (!p || p.total <= 0) return 0;
  return Math.floor((p.done / p.total) * 100);
}

export function withoutKey(report: HealthReport, key: string): HealthReport {
  return { ...report, issues: report.issues.filter((i) => i.key !== key) };
}

export function formatTime(seconds: number): string {
  return new Date(seconds * 1000).toLocaleString(uiLocale());
}
