// The keypoint template as the dialog edits it: point names one per line, edges as "1-2" lines.
import { uiText } from '../../i18n';
import type { KeypointTemplate } from '../../types';

export interface TemplateForm {
  name: string;
  points: string;
  skeleton: string;
}

export function templateToForm(t: KeypointTemplate): TemplateForm {
  return {
    name: t.name,
    points: t.points.join('\n'),
    skeleton: t.skeleton.map(([a, b]) => `${a + 1}-${b + 1}`).join('\n'),
  };
}

const EDGE_LINE = /^(\d+)\s*[-–—,，\s]\s*(\d+)$/;

export type SkeletonParse = { ok: true; skeleton: [number, number][] } | { ok: false; error: string };

// Numbers are 1-based in the text and 0-based in the template; range checks are the back end's.
export function parseSkeleton(text: string): SkeletonParse {
  const skeleton: [number, number][] = [];
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line) continue;
    const m = EDGE_LINE.exec(line);
    if (!m) return { ok: false, error: uiText('连线「{line}」格式不对，应该写成 1-2', { line }) };
    skeleton.push([Number(m[1]) - 1, Number(m[2]) - 1]);
  }
  return { ok: true, skeleton };
}

export function parsePoints(text: string): string[] {
  return text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l.length > 0);
}

export function formToTemplate(
  f: TemplateForm,
): { ok: true; template: KeypointTemplate } | { ok: false; error: string } {
  const sk = parseSkeleton(f.skeleton);
  if (!sk.ok) return sk;
  return { ok: true, template: { name: f.name, points: parsePoints(f.points), skeleton: sk.skeleton } };
}
