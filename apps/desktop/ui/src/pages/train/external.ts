// Rules of the external model dialog: class names from the text, default ticks, what is sent.
import type { OnnxDescription } from '../../types';

export const EXTERNAL_MODEL_KINDS: readonly { value: string; label: string }[] = [
  { value: 'yolov8', label: 'YOLOv8 / v11（Ultralytics）' },
  { value: 'yolov5', label: 'YOLOv5 / v7' },
  { value: 'yolo_e2e', label: 'YOLOv10 等端到端（模型里已做 NMS）' },
  { value: 'yolox', label: 'YOLOX（官方导出）' },
  { value: 'rtdetr', label: 'RT-DETR（Ultralytics）' },
  { value: 'detr', label: 'DETR / RF-DETR' },
  { value: 'tagloom', label: 'Tagloom 导出的模型' },
];

export function classNamesOf(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

// The names that are project labels, or every name when none is.
export function defaultTicks(names: string[], labelNames: string[]): number[] {
  const known = new Set(labelNames);
  const matching = names.flatMap((n, i) => (known.has(n) ? [i] : []));
  return matching.length ? matching : names.map((_, i) => i);
}

// null means every class; an index beyond the names (left from a longer text) does not count.
export function chosenClasses(ticked: number[], count: number): number[] | null {
  const valid = [...new Set(ticked)].filter((i) => Number.isInteger(i) && i >= 0 && i < count).sort((a, b) => a - b);
  return valid.length === count ? null : valid;
}

export function tickedCount(ticked: number[], count: number): number {
  return new Set(ticked.filter((i) => i >= 0 && i < count)).size;
}

// The file name without its folder and a final ".onnx" in any case; "" when nothing is left.
export function modelNameFromPath(path: string): string {
  const base = path.split(/[/\\]/).pop() ?? '';
  return base.replace(/\.onnx$/i, '');
}

export function proposedSize(info: Pick<OnnxDescription, 'imgSize'>): number {
  return typeof info.imgSize === 'number' && info.imgSize > 0 ? info.imgSize : 640;
}

export function outputsText(outputs: OnnxDescription['outputs'] | null | undefined): string {
  return (outputs ?? [])
    .map((o) => `${o.name} [${(Array.isArray(o.shape) ? o.shape : []).map(String).join(', ')}]`)
    .join('；');
}
