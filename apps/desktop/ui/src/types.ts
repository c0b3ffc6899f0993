// The shapes of what the back end returns, as the pages read them.

export type TaskType = 'detect' | 'segment' | 'classify' | 'pose';
export type ImageStatus = 'todo' | 'labeled' | 'reviewed' | 'skipped';
export type Split = 'train' | 'val' | 'test' | 'unset';
export type Role = 'annotator' | 'reviewer' | 'admin';
export type Ratios = [number, number, number];

export interface Progress {
  done: number;
  total: number;
}

// ---------- projects and images ----------

export interface ProjectStats {
  total: number;
  todo: number;
  labeled: number;
  reviewed: number;
  skipped: number;
}

export interface ProjectInfo {
  path: string;
  name: string;
  task: TaskType;
  stats: ProjectStats;
}

export interface RecentProject {
  path: string;
  name: string;
  task: TaskType;
  openedAt: number;
  exists: boolean;
}

export interface ProjectSummary {
  images: number;
  labeled: number;
  runs: number;
  cover: string | null;
}

export interface ImportResult {
  added: number;
  duplicated: number;
  failed: string[];
}

export interface ImageItem {
  id: number;
  name: string;
  width: number;
  height: number;
  status: ImageStatus;
  split: Split;
}

export interface ImagePage {
  total: number;
  items: ImageItem[];
}

export type DeleteScope = 'ids' | 'last' | 'all';

// ---------- labels and annotations ----------

export interface Label {
  id: number;
  name: string;
  color: string;
  count: number;
  prompt: string | null;
  description: string | null;
}

export type AnnotationType = 'bbox' | 'polygon' | 'keypoints' | 'tag' | 'mask';

export interface Annotation {
  type: AnnotationType;
  data: unknown;
  score: number | null;
  labelId: number | null;
  source?: string;
}

export interface ImageAnnotations {
  id: number;
  name: string;
  width: number;
  height: number;
  status: ImageStatus;
  annotations: Annotation[];
}

export interface KeypointTemplate {
  name: string;
  points: string[];
  skeleton: [number, number][];
}

// ---------- import, export, video ----------

export interface DatasetImportResult {
  format: string;
  images: number;
  added: number;
  duplicated: number;
  boxes: number;
  labelsAdded: string[];
  keptExisting: number;
  failed: string[];
}

export interface LastImport {
  count: number;
  createdAt: number;
}

export interface SplitSummary {
  train: number;
  val: number;
  test: number;
  unset: number;
}

export type ExportFormat = 'yolo' | 'coco' | 'voc' | 'cls';

export interface ExportOptions {
  format: ExportFormat;
  outDir: string;
  onlyReviewed?: boolean;
  ratios?: Ratios;
  copyFiles?: boolean;
}

export type AnonymizeMode = 'mosaic' | 'blur' | 'black';

export interface Anonymize {
  labels: number[];
  faces: boolean;
  plates: boolean;
  mode: AnonymizeMode;
}

export interface ExportResult {
  outDir: string;
  images: number;
  boxes: number;
  polys: number;
  tags: number;
  kpts: number;
  train: number;
  val: number;
  test: number;
  classes: string[];
}

export interface VideoExtractResult {
  videos: number;
  frames: number;
  added: number;
  duplicated: number;
  failed: string[];
  dir: string;
}

export interface StreamProbe {
  width: number;
  height: number;
  fps: number | null;
  durationSecs: number | null;
  isLive: boolean;
  codec: string;
}

export interface InterpolateResult {
  fromId: number;
  frames: number;
  objects: number;
  unmatched: number;
}

export interface TrackResult {
  frames: number;
  objects: number;
  lost: number;
  hitKeyframe: boolean;
  lastId: number | null;
}

export interface VideoProgress {
  stage: 'download' | 'extract' | 'import';
  done: number;
  total: number;
  speed: number;
  detail: string;
}

export interface StreamFrames {
  ids: number[];
  dir: string;
}

// ---------- Python runtime and settings ----------

export interface Settings {
  python: string | null;
  uv: string | null;
  mirror: string | null;
  envRoot: string | null;
  ffmpeg: string | null;
  aiUrl: string | null;
  aiKey: string | null;
}

export interface GpuInfo {
  name: string;
  vramMb: number;
  driver: string;
  cuda: string;
}

export type TorchVariant = 'cu130' | 'cu128' | 'cu126' | 'cu118' | 'cpu' | 'mps';

export interface EnvStatus {
  python: string | null;
  managed: boolean;
  ready: boolean;
  info: Record<string, unknown> | null;
  gpu: GpuInfo | null;
  variant: TorchVariant;
  uv: string | null;
  installing: boolean;
  error: string | null;
  settings: Settings;
  envDir: string;
}

export interface SpeedTestResult {
  china: number | null;
  official: number | null;
  recommend: 'china' | 'official';
}

export interface EnvProgress {
  file: string;
  downloaded: number;
  total: number;
  speed: number;
}

// ---------- training and prediction ----------

export type RunStatus = 'running' | 'done' | 'stopped' | 'failed' | 'interrupted';

export interface RunRecord {
  id: number;
  name: string;
  dir: string;
  engine: 'torchvision' | 'external';
  status: RunStatus;
  config: Record<string, unknown>;
  bestMap50: number | null;
  createdAt: number;
  hasWeights: boolean;
  hasOnnx: boolean;
  // Lines of the run's metrics.jsonl, one per epoch the worker finished.
  epochsTrained?: number;
}

export interface RunDetail {
  run: RunRecord;
  metrics: Record<string, unknown>[];
  eval: Record<string, unknown> | null;
  log: string[];
  error: string | null;
}

export interface TrainConfig {
  model: string;
  epochs: number;
  imgSize: number;
  batch: number;
  lr: number;
  device: 'auto' | 'cpu';
  onlyReviewed: boolean;
  ratios?: Ratios;
  aug?: Record<string, unknown>;
  version: number | null;
  baseRun: number | null;
}

export interface TrainEvent {
  runId: number;
  event: { type: string; [key: string]: unknown };
}

export interface PredictedBox {
  labelId: number;
  x: number;
  y: number;
  w: number;
  h: number;
  score: number;
}

export interface Predictions {
  boxes: PredictedBox[];
  polys: { labelId: number; points: number[]; score: number }[];
  tags: { labelId: number; score: number }[];
  poses: { labelId: number; box: [number, number, number, number]; kpts: number[]; score: number }[];
}

export interface PrelabelResult {
  images: number;
  boxes: number;
}

export interface SamResult {
  points: number[];
  box: [number, number, number, number];
  score: number;
}

export interface UncertainImage {
  imageId: number;
  score: number;
  detail: string;
}

// ---------- evaluation tools ----------

export interface FpConfig {
  runId: number;
  source: string;
  conf: number;
  fps: number;
  maxSeconds: number;
  consecutive: number;
  cooldown: number;
}

export interface FpSummary {
  seconds: number;
  alarms: number;
  perHour: number;
  perClass: Record<string, number>;
}

export interface ExternalModel {
  name: string;
  kind: string;
  classes: string[];
  imgSize: number;
  useClasses: number[] | null;
}

export interface OnnxDescription {
  kind: 'yolov8' | 'yolov5' | 'yolo_e2e' | 'yolox' | 'rtdetr' | 'detr' | 'tagloom';
  imgSize: number;
  classes: string[];
  numClasses: number;
  outputs: { name: string; shape: unknown[] }[];
  note?: string;
}

// ---------- health and quality ----------

export type HealthIssueKind =
  'missing' | 'wrong_class' | 'loose_box' | 'extra_box' | 'tiny_box' | 'dup_box' | 'no_label';

export interface HealthIssue {
  key: string;
  kind: HealthIssueKind;
  imageId: number;
  labelId: number | null;
  predLabelId?: number | null;
  // The model's name for its class; the project may not have a class of that name yet.
  predLabel?: string | null;
  bbox: [number, number, number, number];
  iou?: number | null;
  score?: number | null;
  detail: string;
}

export interface HealthReport {
  createdAt: number;
  imagesChecked: number;
  boxesChecked: number;
  runId: number | null;
  runName: string | null;
  issues: HealthIssue[];
  dupGroups: number[][];
  classes: { labelId: number; name: string; color: string; boxes: number; images: number }[];
  sizes: [string, number][];
  suggestions: string[];
  dims: Record<string, [number, number]>;
}

export type QualityIssue = 'blur' | 'dark' | 'bright' | 'flat';

export interface QualityItem {
  imageId: number;
  issues: QualityIssue[];
  sharpness: number;
  brightness: number;
  overexposed: number;
  contrast: number;
}

export interface QualityScan {
  checked: number;
  items: QualityItem[];
  failed: number;
}

// ---------- versions and packages ----------

export interface DatasetVersion {
  id: number;
  name: string;
  note: string;
  createdAt: number;
  images: number;
  annotations: number;
  train: number;
  val: number;
  test: number;
  classes: { name: string; count: number }[];
}

export interface VersionDiff {
  added: number[];
  removed: number[];
  changed: number[];
  classes: { name: string; before: number; after: number }[];
}

export interface RestoreResult {
  images: number;
  missing: number;
  backup: number;
}

export interface AnnotatorPackage {
  id: number;
  name: string;
  assignee: string;
  dir: string;
  images: number;
  createdAt: number;
  mergedAt: number | null;
}

export type PackageScope = 'todo' | 'unreviewed' | 'all';

export interface SplitOptions {
  outDir: string;
  assignees: string[];
  scope: PackageScope;
  withAnnotations: boolean;
  anonymize: Anonymize | null;
}

export interface MergeOptions {
  dir: string;
  overwrite: boolean;
  importNew: boolean;
}

export interface MergeResult {
  // Empty for a plain project folder; the back end never sends null.
  assignee: string;
  updated: number;
  unchanged: number;
  conflicts: number[];
  added: number;
  missing: number;
  labelsAdded: string[];
  // Package images whose record could not be used, with the reason; the rest was merged.
  skipped: { path: string; reason: string }[];
}

// ---------- team and collaboration ----------

export interface Member {
  id: number;
  name: string;
  role: Role;
  disabled: boolean;
  createdAt: number;
  assigned: number;
  done: number;
  rejected: number;
}

export interface MemberPatch {
  name?: string;
  role?: Role;
  password?: string;
  disabled?: boolean;
}

export interface AssignOptions {
  memberIds: number[];
  scope: 'unassigned' | 'todo' | 'unreviewed';
  perPerson: number | null;
}

export interface MemberStats {
  memberId: number;
  name: string;
  role: Role;
  assigned: number;
  submitted: number;
  objects: number;
  passed: number;
  rejected: number;
  reviews: number;
  activeSecs: number;
}

export interface ActivityRow {
  id: number;
  time: number;
  member: string;
  imageId: number | null;
  action: string;
  objects: number | null;
  detail: string;
}

export interface ShareOptions {
  mode: 'lan' | 'relay' | 'vistary';
  port: number;
  relayUrl: string;
  relaySecret: string;
  vistaryRelayUrl: string;
  hostName: string;
  allowAi: boolean;
  watermark: boolean;
  membersEditLabels: boolean;
  shareId: string;
}

export interface PresenceEntry {
  memberId: number;
  name: string;
  role: Role;
  imageId: number | null;
  since: number;
}

export interface ShareStatus {
  running: boolean;
  options?: ShareOptions;
  lanUrls?: string[];
  relay?: { state: 'off' | 'connecting' | 'online' | 'error'; url: string | null; error: string | null };
  online?: PresenceEntry[];
  // Members whose sign-ins are held back after many failed tries (someone is guessing).
  signInHeld?: { memberId: number; name: string; tries: number; last: number }[];
}

export interface LockInfo {
  holder: string | null;
  info: { assignee: string | null; labeledBy: string | null; reviewedBy: string | null; rejectReason: string };
}

export interface HostOptions {
  allowAi: boolean;
  watermark: boolean;
  membersEditLabels: boolean;
}

export interface WhoAmI {
  member: Member;
  project: { name: string; task: TaskType };
  hostName: string;
  options: HostOptions;
}

export interface LoginReply extends WhoAmI {
  token: string;
}

export interface ShareInfo {
  app: string;
  project: string;
  task: TaskType;
  hostName: string;
}

export interface MyStats {
  member: Member | null;
  all: MemberStats | null;
  today: MemberStats | null;
}

export interface ShareEvent {
  kind: string;
  [key: string]: unknown;
}

// ---------- vision platform and rules ----------

export interface PlatformModel {
  id: string;
  code: string;
  name: string;
  status: string;
  enabled: boolean;
  message: string;
  createdAt: unknown;
}

export interface UploadResult {
  id: string;
  code: string;
  status: string;
  enabled: boolean;
  message: string;
  consoleUrl: string;
}

export interface DeviceLogin {
  deviceCode: string;
  userCode: string;
  verifyUrl: string;
  expiresIn: number;
  interval: number;
}

export interface LoginPoll {
  status: 'ok' | 'pending' | 'slow_down' | 'denied' | 'expired';
  account?: Record<string, unknown>;
  keyName?: string;
}

export interface PullOptions {
  days: number;
  max: number;
  folder?: string;
  withBoxes: boolean;
  model?: string | null;
}

export interface PullResult {
  fetched: number;
  added: number;
  duplicated: number;
  failed: number;
  noImage: number;
  boxes: number;
  folder: string;
}

export interface RuleClass {
  id: number;
  name: string;
  prompt: string;
  description: string;
}

export interface AiRules {
  instructions: string;
  classes: RuleClass[];
  ruleSet: string;
}

export interface RuleSetInfo {
  code: string;
  enabled: boolean | null;
  scenes: string[] | null;
  name: string | null;
}

export interface ChatMessage {
  role: 'user' | 'assistant';
  content: string;
  imageId?: number | null;
}

export interface ChatReply {
  reply: string;
  rules: { instructions: string | null; classes: RuleClass[] } | null;
  preview: Predictions | null;
  previewImageId: number | null;
}

export interface AiModel {
  code: string;
  name: string;
  description: string;
}

// ---------- deployment ----------

export interface FormatResult {
  format: string;
  ok: boolean;
  path: string | null;
  size: number | null;
  note: string | null;
}

export interface LiveEvent {
  kind: string;
  data: Record<string, unknown>;
}

// ---------- update and feedback ----------

export interface UpdateInfo {
  current: string;
  latest: string;
  newer: boolean;
  url: string;
  notes: string;
  downloadUrl: string;
  sha256: string;
}

export interface FeedbackInput {
  message: string;
  contact?: string;
  screenshot: string | null;
  logs: string | null;
}

export interface DownloadProgress {
  downloaded: number;
  total: number;
}
