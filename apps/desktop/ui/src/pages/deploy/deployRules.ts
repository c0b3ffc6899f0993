// Rules of the Deploy page: folder names, paths, the service form and the live preview.
import { uiText } from '../../i18n';
import type { Label } from '../../types';
import { storableSource } from '../eval/fpRules';

export const DEFAULT_COLOR = '#ffd43b';
export const MAX_LOG_LINES = 201;
export const SIZES = [320, 480, 640, 800, 960, 1280];

export const FORMATS: { value: string; name: string; description: string }[] = [
  {
    value: 'onnx',
    name: 'ONNX（动态尺寸）',
    description: '通用格式，onnxruntime 在 Windows/Linux/ARM 上都能直接跑，任意输入尺寸',
  },
  {
    value: 'onnx_static',
    name: 'ONNX（固定尺寸）',
    description: '输入固定为 [1,3,N,N]，给需要固定形状的推理框架用',
  },
  {
    value: 'openvino',
    name: 'OpenVINO',
    description: 'Intel CPU、核显、工控机加速，在软件里直接转换并验证（首次使用会自动安装 OpenVINO）',
  },
  {
    value: 'tensorrt',
    name: 'TensorRT 转换包',
    description: 'NVIDIA 显卡、Jetson。引擎和设备绑定，需在目标设备上运行脚本生成',
  },
  {
    value: 'rknn',
    name: 'RKNN 转换包',
    description: '瑞芯微 RK3588/3568 等。官方工具只支持 Linux，需在 Ubuntu 上运行脚本转换',
  },
];

export function formatName(value: string): string {
  const f = FORMATS.find((x) => x.value === value);
  if (!f) return value;
  return f.value === 'openvino' ? f.name : uiText(f.name);
}

const two = (n: number) => String(n).padStart(2, '0');

// 20250307_0905
export function folderStamp(d: Date = new Date()): string {
  return `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}_${two(d.getHours())}${two(d.getMinutes())}`;
}

// The back end runs on Linux, where a backslash is a character of a name, not a separator.
export function joinPath(parent: string, name: string): string {
  return parent.replace(/\/+$/, '') + '/' + name;
}

export function appendLog(lines: string[], line: string): string[] {
  const next = [...lines, line];
  return next.length > MAX_LOG_LINES ? next.slice(next.length - MAX_LOG_LINES) : next;
}

// "07:00-19:00": hours up to 23 (24:00 as an end), minutes up to 59; empty means all day.
export function hoursValid(text: string): boolean {
  const t = text.trim();
  if (!t) return true;
  const m = /^(\d{1,2}):(\d{2})\s*-\s*(\d{1,2}):(\d{2})$/.exec(t);
  if (!m) return false;
  const [h1, m1, h2, m2] = m.slice(1).map(Number);
  const ok = (h: number, min: number, end: boolean) => min <= 59 && (h <= 23 || (end && h === 24 && min === 0));
  return ok(h1, m1, false) && ok(h2, m2, true);
}

// The address as it may be shown or sent where others read it: its user part becomes "***".
export function maskStreamUrl(url: string): string {
  const at = url.indexOf('://');
  if (at < 0) return url;
  const rest = url.slice(at + 3);
  const end = rest.search(/[/?#]/);
  const authority = end < 0 ? rest : rest.slice(0, end);
  const user = authority.lastIndexOf('@');
  if (user < 0) return url;
  return url.slice(0, at + 3) + '***' + rest.slice(user);
}

export interface StreamRow {
  name: string;
  url: string;
}

export interface ServiceForm {
  streams: StreamRow[];
  interval: number;
  labels: string[];
  minScore: number;
  cooldown: number;
  hours: string;
  saveImage: boolean;
  webhookUrl: string;
  webhookImage: boolean;
  mqttHost: string;
  mqttPort: number;
  mqttTopic: string;
  mqttUser: string;
  mqttPass: string;
  port: number;
  gpu: boolean;
  reflux: boolean;
  refluxLow: number;
  refluxHigh: number;
}

export const streamName = (n: number) => uiText('摄像头{n}', { n });

export function defaultServiceForm(): ServiceForm {
  return {
    streams: [{ name: streamName(1), url: '' }],
    interval: 1,
    labels: [],
    minScore: 0.5,
    cooldown: 60,
    hours: '',
    saveImage: true,
    webhookUrl: '',
    webhookImage: false,
    mqttHost: '',
    mqttPort: 1883,
    mqttTopic: 'tloom/alarm',
    mqttUser: '',
    mqttPass: '',
    port: 8090,
    gpu: true,
    reflux: true,
    refluxLow: 0.3,
    refluxHigh: 0.5,
  };
}

// The defaults with the stored fields over them; a text that is no JSON object gives the defaults.
export function readServiceForm(stored: string): ServiceForm {
  const base = defaultServiceForm();
  try {
    const v = JSON.parse(stored) as unknown;
    if (!v || typeof v !== 'object' || Array.isArray(v)) return base;
    const out = { ...base, ...(v as Partial<ServiceForm>), mqttPass: '' };
    if (!Array.isArray(out.streams) || out.streams.length === 0) out.streams = base.streams;
    if (!Array.isArray(out.labels)) out.labels = [];
    return out;
  } catch {
    return base;
  }
}

// What is kept in browser storage: no password, neither the MQTT one nor one inside an address.
export function storableServiceForm(form: ServiceForm): string {
  const { mqttPass: _omitted, ...rest } = form;
  void _omitted;
  return JSON.stringify({ ...rest, streams: form.streams.map((s) => ({ ...s, url: storableSource(s.url) })) });
}

export function serviceConfig(form: ServiceForm): Record<string, unknown> {
  return {
    gpu: form.gpu,
    max_side: 1280,
    host: '0.0.0.0',
    port: form.port,
    interval: form.interval,
    streams: form.streams
      .filter((s) => s.url.trim() !== '')
      .map((s) => ({ name: s.name.trim() || maskStreamUrl(s.url.trim()), url: s.url.trim() })),
    alert: {
      labels: form.labels,
      min_score: form.minScore,
      cooldown: form.cooldown,
      hours: form.hours.trim(),
      save_image: form.saveImage,
    },
    webhook: { url: form.webhookUrl.trim(), with_image: form.webhookImage, headers: {} },
    mqtt: {
      host: form.mqttHost.trim(),
      port: form.mqttPort,
      topic: form.mqttTopic.trim(),
      username: form.mqttUser,
      password: form.mqttPass,
    },
    reflux: { enabled: form.reflux, low: form.refluxLow, high: form.refluxHigh, interval: 60 },
  };
}

// ---------- live preview ----------

export function classColor(name: string, labels: Pick<Label, 'name' | 'color'>[]): string {
  return labels.find((l) => l.name === name)?.color ?? DEFAULT_COLOR;
}

export const className = (classes: string[], index: unknown) => {
  const i = Number(index);
  return Number.isInteger(i) && i >= 0 && i < classes.length ? classes[i] : String(index);
};

export function boxCounts(boxes: unknown[], classes: string[]): Record<string, number> {
  const counts: Record<string, number> = {};
  for (const b of boxes) {
    if (!Array.isArray(b)) continue;
    const name = className(classes, b[4]);
    counts[name] = (counts[name] ?? 0) + 1;
  }
  return counts;
}

// A colour of six hex digits with the given alpha; any other form as it is.
export function withAlpha(color: string, alpha: number): string {
  const m = /^#?([0-9a-fA-F]{6})$/.exec(color);
  if (!m) return color;
  const a = Math.round(alpha * 255)
    .toString(16)
    .padStart(2, '0');
  return `#${m[1]}${a}`;
}

// The top of a box's label: above the box when there is room, else inside it.
export const labelTop = (boxTop: number, r: number) => (boxTop > 18 * r ? boxTop - 18 * r : boxTop);

export const refluxResult = (r: { added: number; duplicated: number; failed: string[] }) =>
  r.failed.length > 0
    ? uiText('导入 {added} 张，跳过重复 {dup} 张，{failed} 张读取失败', {
        added: r.added,
        dup: r.duplicated,
        failed: r.failed.length,
      })
    : uiText('导入 {added} 张，跳过重复 {dup} 张', { added: r.added, dup: r.duplicated });
