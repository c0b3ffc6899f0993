// The vocabulary of training shared by the Train page, the run comparison and the Evaluate page:
// models, defaults, the recommendation, the form rules, run names, metric names and status tags.
import { uiLocale, uiText } from '../../i18n';
import { prefs } from '../../prefs';
import type { Ratios, RunRecord, TaskType, TrainConfig } from '../../types';

export interface ModelInfo {
  value: string;
  name: string;
  desc: string;
  task: TaskType;
  oneStage?: boolean;
  yolox?: boolean;
  defaultSize?: number;
  fixedSize?: number;
}

export const MODEL_CATALOG: readonly ModelInfo[] = [
  {
    value: 'yolox_nano',
    name: 'YOLOX-Nano',
    task: 'detect',
    oneStage: true,
    yolox: true,
    defaultSize: 416,
    desc: 'YOLO 系列最轻的一档，适合 CPU、手机和很弱的边缘设备；默认 416 输入',
  },
  {
    value: 'yolox_tiny',
    name: 'YOLOX-Tiny',
    task: 'detect',
    oneStage: true,
    yolox: true,
    defaultSize: 416,
    desc: '很轻，适合 CPU 和 NPU 边缘盒子实时推理；默认 416 输入',
  },
  {
    value: 'yolox_s',
    name: 'YOLOX-S',
    task: 'detect',
    oneStage: true,
    yolox: true,
    defaultSize: 640,
    desc: '速度和精度最均衡，大多数项目先用它',
  },
  {
    value: 'yolox_m',
    name: 'YOLOX-M',
    task: 'detect',
    oneStage: true,
    yolox: true,
    defaultSize: 640,
    desc: '精度更高，建议有独立显卡（6GB 以上显存）',
  },
  {
    value: 'yolox_l',
    name: 'YOLOX-L',
    task: 'detect',
    oneStage: true,
    yolox: true,
    defaultSize: 640,
    desc: '精度最高、最慢，建议 8GB 以上显存',
  },
  {
    value: 'frcnn_mobilenet',
    name: 'Faster R-CNN MobileNetV3',
    task: 'detect',
    desc: '速度快、显存占用小，适合入门和没有独立显卡的电脑',
  },
  {
    value: 'frcnn_resnet50',
    name: 'Faster R-CNN ResNet50 v2',
    task: 'detect',
    desc: '精度更高，训练和推理更慢，建议 6GB 以上显存',
  },
  {
    value: 'retinanet_r50',
    name: 'RetinaNet ResNet50 v2',
    task: 'detect',
    oneStage: true,
    desc: '单阶段，精度接近 Faster R-CNN；没有 RoIAlign，转 TensorRT 更顺',
  },
  {
    value: 'fcos_r50',
    name: 'FCOS ResNet50',
    task: 'detect',
    oneStage: true,
    desc: '单阶段、无锚框，结构简单，适合部署',
  },
  {
    value: 'ssdlite',
    name: 'SSDLite MobileNetV3',
    task: 'detect',
    oneStage: true,
    fixedSize: 320,
    desc: '单阶段、很轻，适合 CPU 和 NPU 边缘设备实时推理；固定 320 输入，小目标一般',
  },
  {
    value: 'maskrcnn_r50',
    name: 'Mask R-CNN ResNet50',
    task: 'segment',
    desc: '实例分割，速度一般，建议有 6GB 以上显存',
  },
  {
    value: 'maskrcnn_r50_v2',
    name: 'Mask R-CNN ResNet50 v2',
    task: 'segment',
    desc: '实例分割，精度更高、更慢，建议 8GB 以上显存',
  },
  {
    value: 'keypointrcnn_r50',
    name: 'Keypoint R-CNN ResNet50',
    task: 'pose',
    desc: '关键点检测；人体 17 点能用上 COCO 预训练，其他点数从头学关键点头',
  },
  { value: 'cls_mobilenet', name: 'MobileNetV3 Large', task: 'classify', desc: '速度快、很轻，适合入门和边缘设备' },
  { value: 'cls_efficientnet', name: 'EfficientNet-B0', task: 'classify', desc: '精度和速度比较均衡' },
  { value: 'cls_resnet50', name: 'ResNet50', task: 'classify', desc: '精度更高，训练更慢，建议有独立显卡' },
];

export function findModel(value: unknown): ModelInfo | undefined {
  return MODEL_CATALOG.find((m) => m.value === value);
}

// The two-stage models of the catalogue: the R-CNN family (Faster, Mask and Keypoint R-CNN), whose
// region stage NPU converters and older TensorRT handle poorly. Imported and unknown models are not.
export function isTwoStage(run: Pick<RunRecord, 'engine' | 'config'>): boolean {
  if (run.engine === 'external') return false;
  const model = findModel((run.config as Record<string, unknown> | undefined)?.model);
  return model != null && model.task !== 'classify' && !model.oneStage;
}

export function modelsOf(task: string): ModelInfo[] {
  return MODEL_CATALOG.filter((m) => m.task === task);
}

type TaskDefaults = Pick<TrainConfig, 'model' | 'imgSize' | 'batch' | 'epochs' | 'lr'>;

export const TRAIN_DEFAULTS: Record<TaskType, TaskDefaults> = {
  detect: { model: 'yolox_s', imgSize: 640, batch: 4, epochs: 50, lr: 0.01 },
  segment: { model: 'maskrcnn_r50', imgSize: 640, batch: 2, epochs: 30, lr: 0.01 },
  pose: { model: 'keypointrcnn_r50', imgSize: 640, batch: 2, epochs: 40, lr: 0.01 },
  classify: { model: 'cls_mobilenet', imgSize: 224, batch: 32, epochs: 30, lr: 0.01 },
};

const DEFAULT_RATIOS: Ratios = [0.8, 0.2, 0];

export function defaultTrainConfig(task: string): TrainConfig {
  const base: TrainConfig = {
    model: 'frcnn_mobilenet',
    epochs: 30,
    imgSize: 640,
    batch: 4,
    lr: 0.01,
    device: 'auto',
    onlyReviewed: false,
    ratios: [...DEFAULT_RATIOS] as Ratios,
    version: null,
    baseRun: null,
  };
  return { ...base, ...(TRAIN_DEFAULTS[task as TaskType] ?? {}) };
}

const formKey = (task: string) => `trainConfig.${task}`;

// The stored form for the task over the defaults; the detection form may still sit under the
// older key of one shared form.
export function loadTrainForm(task: string): TrainConfig {
  const defaults = defaultTrainConfig(task);
  let text = prefs.get(formKey(task), '');
  if (!text && task === 'detect') text = prefs.get('trainConfig', '');
  if (!text) return defaults;
  try {
    const stored = JSON.parse(text) as unknown;
    if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return defaults;
    return { ...defaults, ...(stored as Partial<TrainConfig>) };
  } catch {
    return defaults;
  }
}

export function saveTrainForm(task: string, form: TrainConfig): void {
  prefs.set(formKey(task), JSON.stringify(form));
}

// A form whose model is not one of the task's gets the task's model, size, batch, epochs and rate.
export function fitFormToTask(form: TrainConfig, task: string): TrainConfig | null {
  if (modelsOf(task).some((m) => m.value === form.model)) return null;
  const d = TRAIN_DEFAULTS[task as TaskType] ?? defaultTrainConfig(task);
  return { ...form, model: d.model, imgSize: d.imgSize, batch: d.batch, epochs: d.epochs, lr: d.lr };
}

export function recommendedModel(task: string, vramMb: number, mac: boolean): string {
  switch (task) {
    case 'detect':
      if (mac) return 'yolox_s';
      return vramMb >= 8000 ? 'yolox_m' : vramMb >= 3800 ? 'yolox_s' : 'yolox_tiny';
    case 'segment':
      return vramMb >= 8000 ? 'maskrcnn_r50_v2' : 'maskrcnn_r50';
    case 'pose':
      return 'keypointrcnn_r50';
    default:
      return vramMb >= 6000 ? 'cls_efficientnet' : 'cls_mobilenet';
  }
}

// What changes with the model: a model with its own size brings it (YOLOX also at least 50
// epochs); leaving such a model for one without goes back to 640, except in classification.
export function changeModel(form: TrainConfig, model: string, task: string): Partial<TrainConfig> {
  const next = findModel(model);
  const current = findModel(form.model);
  if (next?.defaultSize) {
    const patch: Partial<TrainConfig> = { model, imgSize: next.defaultSize };
    if (next.yolox && form.epochs < 50) patch.epochs = 50;
    return patch;
  }
  if (current?.defaultSize && task !== 'classify') return { model, imgSize: 640 };
  return { model };
}

export function modelDisplayName(run: Pick<RunRecord, 'engine' | 'config'>): string {
  const config = (run.config ?? {}) as Record<string, unknown>;
  if (run.engine === 'external') {
    const name = typeof config.displayName === 'string' ? config.displayName : '';
    return name ? uiText('{name}（外部）', { name }) : uiText('外部模型');
  }
  const model = findModel(config.model);
  if (model) return model.name;
  return config.model == null ? '' : String(config.model);
}

const EARLY_END: Record<string, string> = {
  stopped: '{done} / {total}（已停止）',
  interrupted: '{done} / {total}（已中断）',
  failed: '{done} / {total}（失败）',
  running: '{done} / {total}（训练中）',
};

// The planned epochs, or for a run that ended (or is) short of them, how many it trained of the
// plan and why. `trained` defaults to the count the run list brings.
export function epochsText(run: Pick<RunRecord, 'status' | 'config' | 'epochsTrained'>, trained?: number): string {
  const planned = run.config?.epochs;
  const done = trained ?? run.epochsTrained;
  const key = EARLY_END[run.status];
  if (typeof planned !== 'number' || typeof done !== 'number' || done >= planned || !key)
    return planned == null ? '' : String(planned);
  return uiText(key, { done, total: planned });
}

export function metricNames(task: string): [string, string] {
  return task === 'classify' ? [uiText('准确率'), uiText('宏平均 F1')] : ['mAP50', 'mAP50-95'];
}

export const RUN_STATUS_TAGS: Record<string, { text: string; color: string }> = {
  running: { text: '训练中', color: 'processing' },
  done: { text: '完成', color: 'success' },
  stopped: { text: '已停止', color: 'warning' },
  failed: { text: '失败', color: 'error' },
  interrupted: { text: '已中断', color: 'default' },
};

export function formatTime(secs: number): string {
  return new Date(secs * 1000).toLocaleString(uiLocale());
}

export function formatDate(secs: number): string {
  return new Date(secs * 1000).toLocaleDateString(uiLocale());
}

// Runs a new training can continue from: trained here, with weights, not running, of this task.
export function eligibleBaseRuns(runs: RunRecord[], task: string): RunRecord[] {
  const models = new Set(modelsOf(task).map((m) => m.value));
  return runs.filter(
    (r) => r.engine !== 'external' && r.hasWeights && r.status !== 'running' && models.has(String(r.config?.model)),
  );
}

export interface LiveProgress {
  epoch?: number;
  epochs?: number;
  iter?: number;
  iters?: number;
  loss?: number;
  eta?: number;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// 0 when the counts to divide by are missing or 0.
export function progressPercent(live: LiveProgress | null, metricsLines: number, epochs: number): number {
  let p: number;
  if (live) {
    if (!finite(live.epochs) || live.epochs <= 0 || !finite(live.iters) || live.iters <= 0) return 0;
    p = ((finite(live.epoch) ? live.epoch : 1) - 1 + (finite(live.iter) ? live.iter : 0) / live.iters) / live.epochs;
  } else {
    if (!finite(epochs) || epochs <= 0) return 0;
    p = metricsLines / epochs;
  }
  return Math.max(0, Math.min(100, Math.floor(p * 100)));
}
