// Augmentation values, the presets of each task family and the texts of the panel's controls.

export const AUG_FIELDS = [
  'hflip',
  'vflip',
  'brightness',
  'contrast',
  'saturation',
  'hue',
  'blur',
  'noise',
  'scale',
  'rotate',
  'crop',
] as const;

export type AugField = (typeof AUG_FIELDS)[number];
export type AugValue = {
  hflip: boolean;
  vflip: boolean;
  brightness: number;
  contrast: number;
  saturation: number;
  hue: number;
  blur: number;
  noise: number;
  scale: number;
  rotate: number;
  crop: number;
};

export const AUG_BASE: AugValue = {
  hflip: true,
  vflip: false,
  brightness: 0,
  contrast: 0,
  saturation: 0,
  hue: 0,
  blur: 0,
  noise: 0,
  scale: 0,
  rotate: 0,
  crop: 1,
};

export type PresetKey = 'off' | 'default' | 'light' | 'standard' | 'strong';

interface Preset {
  key: PresetKey;
  name: string;
  other: Partial<AugValue>;
  classify: Partial<AugValue>;
}

export const AUG_PRESETS: readonly Preset[] = [
  { key: 'off', name: '关闭@@状态', other: { hflip: false }, classify: { hflip: false, crop: 1 } },
  { key: 'default', name: '默认', other: {}, classify: { brightness: 0.2, contrast: 0.2, crop: 0.5 } },
  {
    key: 'light',
    name: '轻度',
    other: { brightness: 0.15, contrast: 0.15, saturation: 0.15, scale: 0.1 },
    classify: { brightness: 0.2, contrast: 0.2, saturation: 0.2, crop: 0.5 },
  },
  {
    key: 'standard',
    name: '标准',
    other: { brightness: 0.3, contrast: 0.3, saturation: 0.3, hue: 0.02, blur: 0.1, scale: 0.2 },
    classify: { brightness: 0.3, contrast: 0.3, saturation: 0.3, hue: 0.03, blur: 0.1, rotate: 10, crop: 0.35 },
  },
  {
    key: 'strong',
    name: '强（数据少时）',
    other: { brightness: 0.4, contrast: 0.4, saturation: 0.4, hue: 0.05, blur: 0.2, noise: 0.03, scale: 0.3 },
    classify: {
      brightness: 0.4,
      contrast: 0.4,
      saturation: 0.4,
      hue: 0.05,
      blur: 0.2,
      noise: 0.03,
      rotate: 20,
      crop: 0.25,
    },
  },
];

// Every value is rebuilt in field order: the order is part of what the worker and presets compare.
function ordered(v: AugValue): AugValue {
  const out = {} as Record<AugField, unknown>;
  for (const f of AUG_FIELDS) out[f] = v[f];
  return out as AugValue;
}

export function presetValue(key: PresetKey, task: string): AugValue {
  const p = AUG_PRESETS.find((x) => x.key === key) ?? AUG_PRESETS[1];
  return ordered({ ...AUG_BASE, ...(task === 'classify' ? p.classify : p.other) });
}

// The family's default overlaid by the stored object field by field; unknown or mistyped fields
// of a stored object are not taken.
export function currentAug(aug: Record<string, unknown> | null | undefined, task: string): AugValue {
  const v = presetValue('default', task) as Record<AugField, unknown>;
  if (aug && typeof aug === 'object') {
    for (const f of AUG_FIELDS) {
      const x = aug[f];
      if (typeof x === typeof AUG_BASE[f] && (typeof x !== 'number' || Number.isFinite(x))) v[f] = x;
    }
  }
  return v as AugValue;
}

// The first preset equal to the value in all eleven fields, or null for "自定义".
export function matchPreset(value: AugValue, task: string): PresetKey | null {
  for (const p of AUG_PRESETS) {
    const pv = presetValue(p.key, task);
    if (AUG_FIELDS.every((f) => pv[f] === value[f])) return p.key;
  }
  return null;
}

export function withField(value: AugValue, field: AugField, x: number | boolean): AugValue {
  return ordered({ ...value, [field]: x } as AugValue);
}

export interface AugRow {
  field: Exclude<AugField, 'hflip' | 'vflip'>;
  label: string;
  max: number;
  min?: number;
  step: number;
  help?: string;
}

export const AUG_ROWS: readonly AugRow[] = [
  { field: 'brightness', label: '亮度', max: 0.5, step: 0.05 },
  { field: 'contrast', label: '对比度', max: 0.5, step: 0.05 },
  { field: 'saturation', label: '饱和度', max: 0.5, step: 0.05 },
  { field: 'hue', label: '色调', max: 0.1, step: 0.01 },
  { field: 'blur', label: '模糊', max: 0.5, step: 0.05, help: '随机模糊的概率，模拟对焦不准、运动模糊' },
  { field: 'noise', label: '噪点', max: 0.1, step: 0.01, help: '模拟夜间、低照度的噪点' },
  {
    field: 'scale',
    label: '多尺度',
    max: 0.5,
    step: 0.05,
    help: '训练时输入尺寸在这个范围内随机，对远近大小变化大的目标有帮助',
  },
  { field: 'rotate', label: '旋转', max: 45, step: 5 },
  { field: 'crop', label: '随机裁剪', max: 1, min: 0.1, step: 0.05 },
];

export function rowShown(field: AugField, task: string, fixedSize: boolean): boolean {
  if (field === 'vflip') return task !== 'pose';
  if (field === 'scale') return task !== 'classify' && !fixedSize;
  if (field === 'rotate' || field === 'crop') return task === 'classify';
  return true;
}

// The value text beside a slider; null stands for the translated "关".
export function augValueText(field: AugRow['field'], v: number): string | null {
  if (field === 'crop') return v >= 1 ? null : `≥${Math.round(v * 100)}%`;
  if (v === 0) return null;
  switch (field) {
    case 'hue':
      return `±${v.toFixed(2)}`;
    case 'blur':
      return `${Math.round(v * 100)}%`;
    case 'noise':
      return v.toFixed(2);
    case 'rotate':
      return `±${v}°`;
    default:
      return `±${Math.round(v * 100)}%`;
  }
}
