import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, installShell } from './helpers';

type Row = [method: string, params: unknown[], command: string, args: Record<string, unknown> | undefined];

const cfg = { model: 'yolox_s' };
const opts = { format: 'yolo', outDir: '/o' };
const anon = { labels: [1], faces: true, plates: false, mode: 'blur' };

// Every method of the table: what the page passes, and what the back end must receive.
const ROWS: Row[] = [
  [
    'submitFeedback',
    [{ message: 'm', screenshot: null, logs: null }],
    'submit_feedback',
    { input: { message: 'm', screenshot: null, logs: null } },
  ],
  ['feedbackLogs', [], 'feedback_logs', undefined],
  ['checkUpdate', [], 'check_update', undefined],
  ['installUpdate', ['u', 'h'], 'install_update', { url: 'u', sha256: 'h' }],
  ['autoUpdate', [], 'auto_update', undefined],
  ['cancelUpdate', [], 'cancel_update', undefined],
  ['liveStart', [1, 'rtsp://x', 0.4], 'live_start', { runId: 1, source: 'rtsp://x', conf: 0.4 }],
  ['liveStop', [], 'live_stop', undefined],
  ['liveConf', [0.3], 'live_conf', { conf: 0.3 }],
  ['liveSnapshot', [], 'live_snapshot', undefined],
  [
    'exportFormats',
    [1, ['onnx'], 640, '/o'],
    'export_formats',
    { runId: 1, formats: ['onnx'], size: 640, outDir: '/o' },
  ],
  ['buildService', [1, { a: 1 }, '/o'], 'build_service', { runId: 1, config: { a: 1 }, outDir: '/o' }],
  ['healthLoad', [], 'health_load', undefined],
  ['healthRun', [null], 'health_run', { runId: null }],
  ['healthIgnore', [['k1']], 'health_ignore', { keys: ['k1'] }],
  ['appendAnnotation', [3, { type: 'bbox' }], 'append_annotation', { imageId: 3, annotation: { type: 'bbox' } }],
  ['envStatus', [true], 'env_status', { refresh: true }],
  ['saveSettings', [{ python: null }], 'save_settings', { settings: { python: null } }],
  ['envInstall', ['cu128'], 'env_install', { variant: 'cu128' }],
  ['speedTest', ['cpu'], 'speed_test', { variant: 'cpu' }],
  ['listRuns', [], 'list_runs', undefined],
  ['runDetail', [4], 'run_detail', { id: 4 }],
  ['runningRun', [], 'running_run', undefined],
  ['startTraining', [cfg], 'start_training', { config: cfg }],
  ['stopTraining', [4], 'stop_training', { id: 4 }],
  ['deleteRun', [4], 'delete_run', { id: 4 }],
  ['exportOnnx', [4], 'export_onnx', { id: 4 }],
  ['predictImage', [4, 9, 0.25], 'predict_image', { runId: 4, imageId: 9, conf: 0.25 }],
  ['prelabelAll', [4, 0.25], 'prelabel_all', { runId: 4, conf: 0.25 }],
  ['revealPath', ['/p'], 'reveal_path', { path: '/p' }],
  ['splitSummary', [], 'split_summary', undefined],
  ['assignSplits', [[0.8, 0.2, 0], true], 'assign_splits', { ratios: [0.8, 0.2, 0], all: true }],
  ['exportDataset', [opts], 'export_dataset', { options: opts, anonymize: null }],
  ['importDataset', ['/d'], 'import_dataset', { dir: '/d' }],
  ['lastImport', [], 'last_import', undefined],
  ['deleteImages', ['last'], 'delete_images', { scope: 'last' }],
  ['listImageIds', [null], 'list_image_ids', { status: null }],
  ['loadAnnotations', [9], 'load_annotations', { imageId: 9 }],
  ['saveAnnotations', [9, []], 'save_annotations', { imageId: 9, annotations: [] }],
  ['setImageStatus', [9, 'skipped'], 'set_image_status', { imageId: 9, status: 'skipped' }],
  ['listLabels', [], 'list_labels', undefined],
  ['interpolateFrames', [9], 'interpolate_frames', { imageId: 9 }],
  ['trackFrames', [9, 30], 'track_frames', { imageId: 9, count: 30 }],
  ['addLabel', ['人', '#ff0000'], 'add_label', { name: '人', color: '#ff0000' }],
  [
    'updateLabel',
    [2, '人', '#f00', 'person'],
    'update_label',
    { id: 2, name: '人', color: '#f00', prompt: 'person', description: null },
  ],
  ['fillLabelPrompts', [], 'fill_label_prompts', undefined],
  ['samSegment', [9, [[1, 2, 1]], null], 'sam_segment', { imageId: 9, points: [[1, 2, 1]], bbox: null }],
  ['textDetect', [9, 0.3], 'text_detect', { imageId: 9, conf: 0.3 }],
  ['textPrelabelAll', [0.3], 'text_prelabel_all', { conf: 0.3 }],
  ['aiModels', [], 'ai_models', undefined],
  ['aiDetect', [9, 'classes', 0.3], 'ai_detect', { imageId: 9, model: 'classes', conf: 0.3 }],
  ['aiPrelabelAll', ['llm', 0.3], 'ai_prelabel_all', { model: 'llm', conf: 0.3 }],
  ['deleteLabel', [2], 'delete_label', { id: 2 }],
  ['createProject', ['/p', 'n', 'pose'], 'create_project', { parent: '/p', name: 'n', task: 'pose' }],
  ['openProject', ['/p/n'], 'open_project', { path: '/p/n' }],
  ['closeProject', [], 'close_project', undefined],
  ['currentProject', [], 'current_project', undefined],
  ['recentProjects', [], 'recent_projects', undefined],
  ['projectSummary', ['/p/n'], 'project_summary', { path: '/p/n' }],
  ['removeRecent', ['/p/n'], 'remove_recent', { path: '/p/n' }],
  ['importImages', [['/a.jpg'], false], 'import_images', { paths: ['/a.jpg'], copy: false }],
  ['extractVideo', [['/v.mp4'], 1, 0], 'extract_video', { paths: ['/v.mp4'], every: 1, maxFrames: 0 }],
  ['probeStream', ['rtsp://c'], 'probe_stream', { url: 'rtsp://c' }],
  [
    'extractStream',
    ['rtsp://c', 2, 100, 5, true],
    'extract_stream',
    { url: 'rtsp://c', every: 2, maxFrames: 100, maxMinutes: 5, dedup: true },
  ],
  ['stopExtract', [], 'stop_extract', undefined],
  ['inspectOnnx', ['/m.onnx'], 'inspect_onnx', { path: '/m.onnx' }],
  ['importOnnx', ['/m.onnx', { name: 'm' }], 'import_onnx', { path: '/m.onnx', model: { name: 'm' } }],
  ['updateExternal', [4, { name: 'm' }], 'update_external', { runId: 4, model: { name: 'm' } }],
  ['evaluateRun', [4], 'evaluate_run', { runId: 4 }],
  ['fpTest', [{ runId: 4 }], 'fp_test', { config: { runId: 4 } }],
  ['stopFpTest', [], 'stop_fp_test', undefined],
  ['importNegatives', [['/n.jpg']], 'import_negatives', { paths: ['/n.jpg'] }],
  ['augPreview', [{ mosaic: 1 }, 640], 'aug_preview', { aug: { mosaic: 1 }, imgSize: 640 }],
  ['exportReport', [4, '/r.html'], 'export_report', { runId: 4, path: '/r.html' }],
  ['splitPackages', [{ outDir: '/o' }], 'split_packages', { options: { outDir: '/o' } }],
  ['listPackages', [], 'list_packages', undefined],
  ['mergePackage', [{ dir: '/pk' }], 'merge_package', { options: { dir: '/pk' } }],
  ['qualityScan', [true], 'quality_scan', { onlyTodo: true }],
  ['uncertainImages', [4, 50], 'uncertain_images', { runId: 4, limit: 50 }],
  ['listVersions', [], 'list_versions', undefined],
  ['createVersion', ['v1', 'n', [0.8, 0.2, 0]], 'create_version', { name: 'v1', note: 'n', ratios: [0.8, 0.2, 0] }],
  ['renameVersion', [1, 'v2', ''], 'rename_version', { id: 1, name: 'v2', note: '' }],
  ['deleteVersion', [1], 'delete_version', { id: 1 }],
  ['diffVersion', [1], 'diff_version', { id: 1 }],
  ['restoreVersion', [1], 'restore_version', { id: 1 }],
  ['exportVersion', [1, opts, anon], 'export_version', { id: 1, options: opts, anonymize: anon }],
  ['keypointTemplate', [], 'keypoint_template', undefined],
  ['saveKeypointTemplate', [{ name: 't' }], 'save_keypoint_template', { template: { name: 't' } }],
  ['listImages', ['todo', 0, 100], 'list_images', { status: 'todo', offset: 0, limit: 100 }],
  ['projectStats', [], 'project_stats', undefined],
  ['shareStatus', [], 'share_status', undefined],
  ['shareStart', [{ mode: 'lan' }], 'share_start', { options: { mode: 'lan' } }],
  ['shareStop', [], 'share_stop', undefined],
  ['shareSaveOptions', [{ mode: 'lan' }], 'share_save_options', { options: { mode: 'lan' } }],
  ['prepareScreens', [[4, 2]], 'prepare_screens', { imageIds: [4, 2] }],
  ['lockImage', [9], 'share_lock', { imageId: 9 }],
  ['unlockImage', [], 'share_unlock', undefined],
  ['reviewImage', [9, false, '框偏了'], 'share_review', { imageId: 9, pass: false, reason: '框偏了' }],
  ['teamMembers', [], 'team_members', undefined],
  [
    'teamAddMember',
    ['张三', 'annotator', 'pw12'],
    'team_add_member',
    { name: '张三', role: 'annotator', password: 'pw12' },
  ],
  ['teamUpdateMember', [3, { disabled: true }], 'team_update_member', { id: 3, patch: { disabled: true } }],
  ['teamDeleteMember', [3], 'team_delete_member', { id: 3 }],
  ['teamAssign', [{ memberIds: [3] }], 'team_assign', { options: { memberIds: [3] } }],
  ['teamUnassign', [3, true], 'team_unassign', { memberId: 3, onlyUnfinished: true }],
  ['teamStats', [10, 20], 'team_stats', { from: 10, to: 20 }],
  ['teamExportCsv', [10, 20, '/s.csv'], 'team_export_csv', { from: 10, to: 20, path: '/s.csv' }],
  ['teamActivity', [50, null, false], 'team_activity', { limit: 50, memberId: null, withSaves: false }],
  ['whoami', [], 'whoami', undefined],
  ['myStats', [], 'my_stats', undefined],
  ['aiRules', [], 'ai_rules', undefined],
  ['aiSaveRules', [null, []], 'ai_save_rules', { instructions: null, classes: [] }],
  ['aiSyncRules', [], 'ai_sync_rules', undefined],
  ['aiUnbindRules', [], 'ai_unbind_rules', undefined],
  ['aiRuleSetInfo', [], 'ai_rule_set_info', undefined],
  ['aiRulesPlatformEnabled', [true], 'ai_rules_platform_enabled', { enabled: true }],
  [
    'aiChatRules',
    [[{ role: 'user', content: 'hi' }]],
    'ai_chat_rules',
    { messages: [{ role: 'user', content: 'hi' }] },
  ],
  ['vyUploadModel', [4, 'm'], 'vy_upload_model', { runId: 4, name: 'm' }],
  ['vyModels', [], 'vy_models', undefined],
  ['vyDeleteModel', ['abc'], 'vy_delete_model', { id: 'abc' }],
  ['vyLoginStart', [], 'vy_login_start', undefined],
  ['vyLoginPoll', ['dc'], 'vy_login_poll', { deviceCode: 'dc' }],
  ['vyAccount', [], 'vy_account', undefined],
  ['vyLogout', [], 'vy_logout', undefined],
  ['openUrl', ['https://x'], 'open_url', { url: 'https://x' }],
  ['vyPullAlarms', [{ days: 7 }], 'vy_pull_alarms', { options: { days: 7 } }],
];

// The extra cases where a parameter is left out or sent as null.
const OPTIONAL_ROWS: Row[] = [
  [
    'updateLabel',
    [2, '人', '#f00'],
    'update_label',
    { id: 2, name: '人', color: '#f00', prompt: null, description: null },
  ],
  ['exportDataset', [opts, anon], 'export_dataset', { options: opts, anonymize: anon }],
  ['exportVersion', [1, opts], 'export_version', { id: 1, options: opts, anonymize: null }],
  ['deleteImages', ['ids', [1, 2]], 'delete_images', { scope: 'ids', ids: [1, 2] }],
];

async function desktopApi() {
  vi.resetModules();
  const f = fakeShell(() => 'reply');
  installShell(f.shell);
  const mod = await import('../src/api');
  return { f, ...mod };
}

async function browserApi() {
  vi.resetModules();
  installShell(null);
  const fetch = vi.fn(async () => new Response('{"ok":true}', { status: 200 }));
  vi.stubGlobal('fetch', fetch);
  const mod = await import('../src/api');
  return { fetch, ...mod };
}

afterEach(() => {
  installShell(null);
  vi.unstubAllGlobals();
});

describe('api table', () => {
  it('has a row for every method and 127 methods', async () => {
    const { api } = await desktopApi();
    // login and shareInfo are routes, not commands: covered in the browser table below
    expect([...ROWS.map((r) => r[0]), 'login', 'shareInfo'].sort()).toEqual(Object.keys(api).sort());
    expect(Object.keys(api)).toHaveLength(127);
  });

  it.each([...ROWS, ...OPTIONAL_ROWS].map((r) => [r[0], r] as const))(
    '%s',
    async (_m, [method, params, command, args]) => {
      const { api, f } = await desktopApi();
      const fn = (api as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[method];
      await expect(fn(...params)).resolves.toBe('reply');
      expect(f.calls).toHaveLength(1);
      expect(f.calls[0].cmd).toBe(command);
      expect(f.calls[0].args).toStrictEqual(args ?? {});
    },
  );
});

describe('api in the browser', () => {
  it.each([
    ['lockImage', [9], 'api/call/lock_image', '{"imageId":9}'],
    ['unlockImage', [], 'api/call/unlock_image', '{}'],
    ['reviewImage', [9, true, ''], 'api/call/review_image', '{"imageId":9,"pass":true,"reason":""}'],
    ['whoami', [], 'api/call/whoami', '{}'],
    ['login', ['张三', 'pw'], 'api/login', '{"name":"张三","password":"pw"}'],
    ['shareInfo', [], 'api/info', undefined],
  ] as const)('%s goes to %s', async (method, params, url, body) => {
    const { api, fetch } = await browserApi();
    const fn = (api as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[method];
    await fn(...params);
    const [gotUrl, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(gotUrl).toBe(url);
    expect(init.body).toBe(body);
    const headers = init.headers as Record<string, string>;
    expect('Authorization' in headers).toBe(url.startsWith('api/call/'));
  });
});

describe("api in a share member's browser", () => {
  it('asks the sharing machine for no screen renditions', async () => {
    const { api, fetch } = await browserApi();
    await expect(api.prepareScreens([1, 2])).resolves.toBeNull();
    expect(fetch).not.toHaveBeenCalled();
  });
});

describe('vocabularies', () => {
  it('names task types in the current language and passes unknown values through', async () => {
    const { taskName, TASK_TYPES } = await desktopApi();
    const i18n = await import('../src/i18n');
    expect(TASK_TYPES.map((t) => t.value)).toEqual(['detect', 'segment', 'classify', 'pose']);
    expect(taskName('pose')).toBe('关键点');
    expect(taskName('ocr')).toBe('ocr');
    i18n.setLanguageState('en', { 关键点: 'Keypoints', 审核员: 'Reviewer' });
    expect(taskName('pose')).toBe('Keypoints');
    const { ROLE_NAMES } = await import('../src/api');
    expect(ROLE_NAMES.reviewer).toBe('Reviewer');
    expect(ROLE_NAMES.annotator).toBe('标注员');
  });
});
