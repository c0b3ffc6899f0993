import { uiText } from './i18n';
import { browserMode, call, fetchJson, type Args } from './transport';
import type * as T from './types';

// Parameters not given are left out of the argument object.
function pack(args: Args): Args {
  const out: Args = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

function cmd<R>(name: string, args?: Args): Promise<R> {
  return args ? call<R>(name, pack(args)) : call<R>(name);
}

export const api = {
  submitFeedback: (input: T.FeedbackInput) => cmd<null>('submit_feedback', { input }),
  feedbackLogs: () => cmd<string>('feedback_logs'),
  checkUpdate: () => cmd<T.UpdateInfo>('check_update'),
  installUpdate: (url: string, sha256: string) => cmd<null>('install_update', { url, sha256 }),
  autoUpdate: () => cmd<boolean>('auto_update'),
  cancelUpdate: () => cmd<null>('cancel_update'),
  liveStart: (runId: number, source: string, conf: number) => cmd<null>('live_start', { runId, source, conf }),
  liveStop: () => cmd<null>('live_stop'),
  liveConf: (conf: number) => cmd<null>('live_conf', { conf }),
  liveSnapshot: () => cmd<null>('live_snapshot'),
  exportFormats: (runId: number, formats: string[], size: number, outDir: string) =>
    cmd<T.FormatResult[]>('export_formats', { runId, formats, size, outDir }),
  buildService: (runId: number, config: Record<string, unknown>, outDir: string) =>
    cmd<string>('build_service', { runId, config, outDir }),
  healthLoad: () => cmd<T.HealthReport | null>('health_load'),
  healthRun: (runId: number | null) => cmd<T.HealthReport>('health_run', { runId }),
  healthIgnore: (keys: string[]) => cmd<unknown>('health_ignore', { keys }),
  appendAnnotation: (imageId: number, annotation: T.Annotation) =>
    cmd<T.ImageStatus>('append_annotation', { imageId, annotation }),
  envStatus: (refresh: boolean) => cmd<T.EnvStatus>('env_status', { refresh }),
  saveSettings: (settings: T.Settings) => cmd<null>('save_settings', { settings }),
  envInstall: (variant: string) => cmd<null>('env_install', { variant }),
  speedTest: (variant: string) => cmd<T.SpeedTestResult>('speed_test', { variant }),
  listRuns: () => cmd<T.RunRecord[]>('list_runs'),
  runDetail: (id: number) => cmd<T.RunDetail>('run_detail', { id }),
  runningRun: () => cmd<number | null>('running_run'),
  startTraining: (config: T.TrainConfig) => cmd<number>('start_training', { config }),
  stopTraining: (id: number) => cmd<null>('stop_training', { id }),
  deleteRun: (id: number) => cmd<null>('delete_run', { id }),
  exportOnnx: (id: number) => cmd<string>('export_onnx', { id }),
  predictImage: (runId: number, imageId: number, conf: number) =>
    cmd<T.Predictions>('predict_image', { runId, imageId, conf }),
  prelabelAll: (runId: number, conf: number) => cmd<T.PrelabelResult>('prelabel_all', { runId, conf }),
  revealPath: (path: string) => cmd<null>('reveal_path', { path }),
  splitSummary: () => cmd<T.SplitSummary>('split_summary'),
  assignSplits: (ratios: T.Ratios, all: boolean) => cmd<T.SplitSummary>('assign_splits', { ratios, all }),
  exportDataset: (options: T.ExportOptions, anonymize?: T.Anonymize | null) =>
    cmd<T.ExportResult>('export_dataset', { options, anonymize: anonymize ?? null }),
  importDataset: (dir: string) => cmd<T.DatasetImportResult>('import_dataset', { dir }),
  lastImport: () => cmd<T.LastImport | null>('last_import'),
  deleteImages: (scope: T.DeleteScope, ids?: number[]) => cmd<number>('delete_images', { scope, ids }),
  listImageIds: (status: string | null) => cmd<number[]>('list_image_ids', { status }),
  // A share member's browser has no such command: the renditions are the sharing machine's own.
  prepareScreens: (imageIds: number[]) =>
    browserMode ? Promise.resolve(null) : cmd<unknown>('prepare_screens', { imageIds }),
  loadAnnotations: (imageId: number) => cmd<T.ImageAnnotations>('load_annotations', { imageId }),
  saveAnnotations: (imageId: number, annotations: T.Annotation[]) =>
    cmd<T.ImageStatus>('save_annotations', { imageId, annotations }),
  setImageStatus: (imageId: number, status: T.ImageStatus) => cmd<null>('set_image_status', { imageId, status }),
  listLabels: () => cmd<T.Label[]>('list_labels'),
  interpolateFrames: (imageId: number) => cmd<T.InterpolateResult>('interpolate_frames', { imageId }),
  trackFrames: (imageId: number, count: number) => cmd<T.TrackResult>('track_frames', { imageId, count }),
  addLabel: (name: string, color: string) => cmd<T.Label>('add_label', { name, color }),
  updateLabel: (id: number, name: string, color: string, prompt?: string | null, description?: string | null) =>
    cmd<null>('update_label', { id, name, color, prompt: prompt ?? null, description: description ?? null }),
  fillLabelPrompts: () => cmd<number>('fill_label_prompts'),
  samSegment: (imageId: number, points: [number, number, number][], bbox: [number, number, number, number] | null) =>
    cmd<T.SamResult>('sam_segment', { imageId, points, bbox }),
  textDetect: (imageId: number, conf: number) => cmd<T.Predictions>('text_detect', { imageId, conf }),
  textPrelabelAll: (conf: number) => cmd<T.PrelabelResult>('text_prelabel_all', { conf }),
  aiModels: () => cmd<T.AiModel[]>('ai_models'),
  aiDetect: (imageId: number, model: string, conf: number) => cmd<T.Predictions>('ai_detect', { imageId, model, conf }),
  aiPrelabelAll: (model: string, conf: number) => cmd<T.PrelabelResult>('ai_prelabel_all', { model, conf }),
  deleteLabel: (id: number) => cmd<null>('delete_label', { id }),
  createProject: (parent: string, name: string, task: T.TaskType) =>
    cmd<T.ProjectInfo>('create_project', { parent, name, task }),
  openProject: (path: string) => cmd<T.ProjectInfo>('open_project', { path }),
  closeProject: () => cmd<null>('close_project'),
  currentProject: () => cmd<T.ProjectInfo | null>('current_project'),
  recentProjects: () => cmd<T.RecentProject[]>('recent_projects'),
  projectSummary: (path: string) => cmd<T.ProjectSummary>('project_summary', { path }),
  removeRecent: (path: string) => cmd<null>('remove_recent', { path }),
  importImages: (paths: string[], copy: boolean) => cmd<T.ImportResult>('import_images', { paths, copy }),
  extractVideo: (paths: string[], every: number, maxFrames: number) =>
    cmd<T.VideoExtractResult>('extract_video', { paths, every, maxFrames }),
  probeStream: (url: string) => cmd<T.StreamProbe>('probe_stream', { url }),
  extractStream: (url: string, every: number, maxFrames: number, maxMinutes: number, dedup: boolean) =>
    cmd<T.VideoExtractResult>('extract_stream', { url, every, maxFrames, maxMinutes, dedup }),
  stopExtract: () => cmd<null>('stop_extract'),
  inspectOnnx: (path: string) => cmd<T.OnnxDescription>('inspect_onnx', { path }),
  importOnnx: (path: string, model: T.ExternalModel) => cmd<number>('import_onnx', { path, model }),
  updateExternal: (runId: number, model: T.ExternalModel) => cmd<unknown>('update_external', { runId, model }),
  evaluateRun: (runId: number) => cmd<unknown>('evaluate_run', { runId }),
  fpTest: (config: T.FpConfig) => cmd<T.FpSummary>('fp_test', { config }),
  stopFpTest: () => cmd<null>('stop_fp_test'),
  importNegatives: (paths: string[]) => cmd<number>('import_negatives', { paths }),
  augPreview: (aug: Record<string, unknown>, imgSize: number) => cmd<string[]>('aug_preview', { aug, imgSize }),
  exportReport: (runId: number, path: string) => cmd<null>('export_report', { runId, path }),
  splitPackages: (options: T.SplitOptions) => cmd<T.AnnotatorPackage[]>('split_packages', { options }),
  listPackages: () => cmd<T.AnnotatorPackage[]>('list_packages'),
  mergePackage: (options: T.MergeOptions) => cmd<T.MergeResult>('merge_package', { options }),
  qualityScan: (onlyTodo: boolean) => cmd<T.QualityScan>('quality_scan', { onlyTodo }),
  uncertainImages: (runId: number, limit: number) => cmd<T.UncertainImage[]>('uncertain_images', { runId, limit }),
  listVersions: () => cmd<T.DatasetVersion[]>('list_versions'),
  createVersion: (name: string, note: string, ratios: T.Ratios) =>
    cmd<T.DatasetVersion>('create_version', { name, note, ratios }),
  renameVersion: (id: number, name: string, note: string) => cmd<null>('rename_version', { id, name, note }),
  deleteVersion: (id: number) => cmd<null>('delete_version', { id }),
  diffVersion: (id: number) => cmd<T.VersionDiff>('diff_version', { id }),
  restoreVersion: (id: number) => cmd<T.RestoreResult>('restore_version', { id }),
  exportVersion: (id: number, options: T.ExportOptions, anonymize?: T.Anonymize | null) =>
    cmd<T.ExportResult>('export_version', { id, options, anonymize: anonymize ?? null }),
  keypointTemplate: () => cmd<T.KeypointTemplate>('keypoint_template'),
  saveKeypointTemplate: (template: T.KeypointTemplate) => cmd<null>('save_keypoint_template', { template }),
  listImages: (status: string | null, offset: number, limit: number) =>
    cmd<T.ImagePage>('list_images', { status, offset, limit }),
  projectStats: () => cmd<T.ProjectStats>('project_stats'),
  shareStatus: () => cmd<T.ShareStatus>('share_status'),
  shareStart: (options: T.ShareOptions) => cmd<T.ShareStatus>('share_start', { options }),
  shareStop: () => cmd<null>('share_stop'),
  shareSaveOptions: (options: T.ShareOptions) => cmd<null>('share_save_options', { options }),
  lockImage: (imageId: number) => cmd<T.LockInfo>(browserMode ? 'lock_image' : 'share_lock', { imageId }),
  unlockImage: () => cmd<null>(browserMode ? 'unlock_image' : 'share_unlock'),
  reviewImage: (imageId: number, pass: boolean, reason: string) =>
    cmd<null>(browserMode ? 'review_image' : 'share_review', { imageId, pass, reason }),
  teamMembers: () => cmd<T.Member[]>('team_members'),
  teamAddMember: (name: string, role: T.Role, password: string) =>
    cmd<T.Member>('team_add_member', { name, role, password }),
  teamUpdateMember: (id: number, patch: T.MemberPatch) => cmd<T.Member>('team_update_member', { id, patch }),
  teamDeleteMember: (id: number) => cmd<null>('team_delete_member', { id }),
  teamAssign: (options: T.AssignOptions) => cmd<{ name: string; count: number }[]>('team_assign', { options }),
  teamUnassign: (memberId: number, onlyUnfinished: boolean) =>
    cmd<number>('team_unassign', { memberId, onlyUnfinished }),
  teamStats: (from: number, to: number) => cmd<T.MemberStats[]>('team_stats', { from, to }),
  teamExportCsv: (from: number, to: number, path: string) => cmd<null>('team_export_csv', { from, to, path }),
  teamActivity: (limit: number, memberId: number | null, withSaves: boolean) =>
    cmd<T.ActivityRow[]>('team_activity', { limit, memberId, withSaves }),
  whoami: () => cmd<T.WhoAmI>('whoami'),
  myStats: () => cmd<T.MyStats>('my_stats'),
  login: (name: string, password: string) => fetchJson<T.LoginReply>('api/login', { name, password }),
  shareInfo: () => fetchJson<T.ShareInfo>('api/info'),
  aiRules: () => cmd<T.AiRules>('ai_rules'),
  aiSaveRules: (instructions: string | null, classes: T.RuleClass[]) =>
    cmd<string | null>('ai_save_rules', { instructions, classes }),
  aiSyncRules: () => cmd<string>('ai_sync_rules'),
  aiUnbindRules: () => cmd<null>('ai_unbind_rules'),
  aiRuleSetInfo: () => cmd<T.RuleSetInfo | null>('ai_rule_set_info'),
  aiRulesPlatformEnabled: (enabled: boolean) => cmd<null>('ai_rules_platform_enabled', { enabled }),
  aiChatRules: (messages: T.ChatMessage[]) => cmd<T.ChatReply>('ai_chat_rules', { messages }),
  vyUploadModel: (runId: number, name: string) => cmd<T.UploadResult>('vy_upload_model', { runId, name }),
  vyModels: () => cmd<T.PlatformModel[]>('vy_models'),
  vyDeleteModel: (id: string) => cmd<null>('vy_delete_model', { id }),
  vyLoginStart: () => cmd<T.DeviceLogin>('vy_login_start'),
  vyLoginPoll: (deviceCode: string) => cmd<T.LoginPoll>('vy_login_poll', { deviceCode }),
  vyAccount: () => cmd<Record<string, unknown>>('vy_account'),
  vyLogout: () => cmd<null>('vy_logout'),
  openUrl: (url: string) => cmd<null>('open_url', { url }),
  vyPullAlarms: (options: T.PullOptions) => cmd<T.PullResult>('vy_pull_alarms', { options }),
};

export type Api = typeof api;

interface TaskTypeInfo {
  value: T.TaskType;
  readonly name: string;
  readonly description: string;
}

function taskType(value: T.TaskType, name: string, description: string): TaskTypeInfo {
  // Getters: the texts follow the language loaded after this module was evaluated.
  return {
    value,
    get name() {
      return uiText(name);
    },
    get description() {
      return uiText(description);
    },
  };
}

export const TASK_TYPES: readonly TaskTypeInfo[] = [
  taskType('detect', '目标检测', '用矩形框标出目标的位置和类别'),
  taskType('segment', '实例分割', '用多边形或画笔描出目标轮廓'),
  taskType('classify', '图像分类', '给整张图片打类别标签'),
  taskType('pose', '关键点', '标出人体或物体的关键点和骨架'),
];

export function taskName(value: string): string {
  return TASK_TYPES.find((t) => t.value === value)?.name ?? value;
}

const ROLE_SOURCES: Record<T.Role, string> = { annotator: '标注员', reviewer: '审核员', admin: '管理员' };

export const ROLE_NAMES: Readonly<Record<T.Role, string>> = Object.freeze(
  Object.defineProperties(
    {},
    Object.fromEntries(
      Object.entries(ROLE_SOURCES).map(([role, src]) => [role, { enumerable: true, get: () => uiText(src) }]),
    ),
  ) as Record<T.Role, string>,
);
