// Assisted labelling in the editor: the "AI 辅助" section (prediction of the open image, batch
// pre-labelling) and the SAM tool's state. The page owns the working set; this hook proposes edits.
import { useCallback, useEffect, useRef, useState } from 'react';
import { App as AntApp, Button, Progress, Segmented, Slider, Tooltip } from 'antd';
import { EditOutlined } from '@ant-design/icons';
import { api } from '../../api';
import { platformEnabled } from '../../platform';
import { listText, uiText, uiTextNode } from '../../i18n';
import { prefs } from '../../prefs';
import { errorText, listen, subscription, type Unlisten } from '../../transport';
import type { ImageAnnotations, Label, Predictions, PrelabelResult, RunRecord, TaskType } from '../../types';
import type { EditorAction, EditorState } from '../editing';
import type { Rect } from '../shapes';
import { progressPercent } from './frameOps';
import {
  CONF_MAX,
  CONF_MIN,
  CONF_STEP,
  NO_SAM,
  applyResult,
  batchSummary,
  confDefault,
  confKey,
  initialSource,
  missingPromptNames,
  readConf,
  runLabel,
  samAccepted,
  samBoxArg,
  samPreviewOf,
  sourceName,
  sourceReady,
  type AssistSource,
  type Candidate,
  type SamPoint,
  type SamState,
} from './assistRules';
import { PlatformSourcePanel, usePlatformModels } from './PlatformSource';
import LongSelect from '../../LongSelect';

export interface AssistDeps {
  task: TaskType;
  // the desktop's own user; a collaborator's browser has no batch runs and no prompt filling
  remote: boolean;
  labels: Label[];
  image: () => ImageAnnotations | null;
  stateRef: { current: EditorState };
  dispatch: (a: EditorAction) => void;
  pointCount: () => number;
  reloadLabels: () => Promise<Label[]>;
  reloadCurrent: () => Promise<void>;
  flush: () => Promise<boolean>;
}

type Done = { done: number; total: number };

export function useAssist(d: AssistDeps) {
  const { message, modal } = AntApp.useApp();
  const classify = d.task === 'classify';
  // the platform source runs on the desktop only, while its features are on
  const platform = !d.remote && platformEnabled();
  const [source, setSourceState] = useState<AssistSource>(() =>
    initialSource(prefs.get('aiSrc', 'model'), classify, platform),
  );
  const platformModels = usePlatformModels(source === 'ai');
  const [conf, setConfState] = useState(() => readConf(prefs.get(confKey(source), confDefault(source)), source));
  const [runs, setRuns] = useState<RunRecord[]>([]);
  const [runId, setRunId] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);
  const [batch, setBatch] = useState<Done | null>(null);
  const [candidates, setCandidates] = useState<Candidate[]>([]);
  const [log, setLog] = useState('');
  const [sam, setSamState] = useState<SamState>(NO_SAM);
  const [samRunning, setSamRunning] = useState(0);
  const [samReplied, setSamReplied] = useState(false);

  const depsRef = useRef(d);
  depsRef.current = d;
  const busyRef = useRef(false);
  const batchRef = useRef(false);
  const samRef = useRef<SamState>(NO_SAM);
  // Bumped by every request and every clearing, so that only the latest reply is shown.
  const samSeq = useRef(0);

  const setSam = (s: SamState) => {
    samRef.current = s;
    setSamState(s);
  };

  useEffect(() => {
    let gone = false;
    api
      .listRuns()
      .then((list) => {
        if (gone) return;
        const usable = list.filter((r) => r.hasWeights);
        setRuns(usable);
        setRunId(usable[0]?.id ?? null);
      })
      .catch(() => undefined);
    const off = subscription(
      listen<string>('assist-log', (e) => setLog(typeof e.payload === 'string' ? e.payload : '')),
    );
    return () => {
      gone = true;
      off();
    };
  }, []);

  // Text prompts: the back end fills in English prompts it knows for new classes.
  const classCount = d.labels.length;
  useEffect(() => {
    if (source !== 'text' || depsRef.current.remote) return;
    api
      .fillLabelPrompts()
      .then((n) => {
        if (n > 0) return depsRef.current.reloadLabels();
      })
      .catch(() => undefined);
  }, [source, classCount]);

  const setSource = (s: AssistSource) => {
    setSourceState(s);
    prefs.set('aiSrc', s);
    setConfState(readConf(prefs.get(confKey(s), confDefault(s)), s));
  };

  const setConf = (v: number) => {
    setConfState(v);
    prefs.set(confKey(source), String(v));
  };

  const apply = (result: Predictions, labels: Label[], from: AssistSource = source) => {
    const deps = depsRef.current;
    const img = deps.image();
    if (!img) return;
    const names = new Map(labels.map((l) => [l.id, l.name]));
    const out = applyResult({
      task: deps.task,
      state: deps.stateRef.current,
      result,
      source: from,
      conf,
      width: img.width,
      height: img.height,
      pointCount: deps.pointCount(),
      nameOf: (id) => names.get(id) ?? uiText('未分类'),
    });
    if (out.candidates) setCandidates(out.candidates);
    if (out.change) {
      const before = deps.stateRef.current;
      deps.dispatch({ type: 'commit', change: out.change });
      // a refused commit (someone else holds the image) has said why itself
      if (deps.stateRef.current === before) return;
    }
    if (out.message) message[out.message.kind](out.message.text);
  };

  const predict = async () => {
    const img = depsRef.current.image();
    if (!img || busyRef.current) return;
    if (source === 'model' && runId == null) return;
    const model = platformModels.code;
    if (source === 'ai' && model == null) return;
    busyRef.current = true;
    setBusy(true);
    setLog('');
    try {
      const result =
        source === 'text'
          ? await api.textDetect(img.id, conf)
          : source === 'ai'
            ? await api.aiDetect(img.id, model!, conf)
            : await api.predictImage(runId!, img.id, conf);
      // the back end may have made classes for new names
      const labels = await depsRef.current.reloadLabels().catch(() => depsRef.current.labels);
      if (depsRef.current.image()?.id !== img.id) return;
      apply(result, labels);
    } catch (e) {
      message.error(errorText(e));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const runBatch = async () => {
    const deps = depsRef.current;
    if (!(await deps.flush())) return;
    batchRef.current = true;
    setBatch({ done: 0, total: 0 });
    let off: Unlisten | null = null;
    try {
      off = await listen<Done>('prelabel-progress', (e) => {
        if (e.payload) setBatch({ done: e.payload.done, total: e.payload.total });
      }).catch(() => null);
      const r: PrelabelResult =
        source === 'text'
          ? await api.textPrelabelAll(conf)
          : source === 'ai'
            ? await api.aiPrelabelAll(platformModels.code!, conf)
            : await api.prelabelAll(runId!, conf);
      await depsRef.current.reloadLabels().catch(() => undefined);
      // edits made meanwhile are saved before the image is read again
      if (await depsRef.current.flush()) await depsRef.current.reloadCurrent().catch(() => undefined);
      message.success(batchSummary(deps.task, r));
    } catch (e) {
      message.error(errorText(e));
    } finally {
      off?.();
      batchRef.current = false;
      setBatch(null);
    }
  };

  const startBatch = () => {
    if (batchRef.current) return;
    if (source === 'model' && runId == null) return;
    if (source === 'ai' && platformModels.code == null) return;
    const what = sourceName(source);
    const text = uiText(
      '对所有「未标注」且还没有标注的图片运行{what}。预标注的图片仍然算未标注，需要你逐张检查确认后才会用于训练。',
      { what },
    );
    modal.confirm({
      title: uiText('批量预标注（{what}）', { what }),
      content:
        source === 'ai' ? (
          <>
            <div>{text}</div>
            <div style={{ marginTop: 8, color: 'var(--warn)' }} data-assist="quota">
              {uiText('澄眺 AI 每张图计 1 次调用，会消耗你的套餐额度。')}
            </div>
          </>
        ) : (
          text
        ),
      okText: uiText('开始'),
      cancelText: uiText('取消'),
      okButtonProps: { className: 'prelabel-start' },
      // the dialog stays, its button busy, until the run has ended
      onOk: runBatch,
    });
  };

  const pickCandidate = (c: Candidate) =>
    depsRef.current.dispatch({
      type: 'commit',
      change: { tag: { labelId: c.labelId, source: 'model', score: c.score } },
    });

  // ---------- SAM ----------

  const samRequest = async (points: SamPoint[], box: Rect | null) => {
    const img = depsRef.current.image();
    const seq = ++samSeq.current;
    if (!img || (points.length === 0 && !box)) {
      setSam({ points, box, preview: null });
      return;
    }
    setSamRunning((n) => n + 1);
    setLog('');
    try {
      const reply = await api.samSegment(img.id, points, samBoxArg(box));
      setSamReplied(true);
      if (seq !== samSeq.current || depsRef.current.image()?.id !== img.id) return;
      const preview = samPreviewOf(reply);
      setSam({ ...samRef.current, preview });
      if (!preview) message.info(uiText('这里没分出目标，换个位置点，或者框一下试试'));
    } catch (e) {
      if (seq === samSeq.current) message.error(errorText(e));
    } finally {
      setSamRunning((n) => n - 1);
    }
  };

  const samClick = (x: number, y: number, exclude: boolean) => {
    const s = samRef.current;
    const points: SamPoint[] = [...s.points, [x, y, exclude ? 0 : 1]];
    setSam({ ...s, points });
    void samRequest(points, s.box);
  };

  const samBox = (rect: Rect) => {
    setSam({ points: [], box: rect, preview: samRef.current.preview });
    void samRequest([], rect);
  };

  const samClear = useCallback(() => {
    samSeq.current += 1;
    samRef.current = NO_SAM;
    setSamState(NO_SAM);
  }, []);

  const samUndoPoint = () => {
    const s = samRef.current;
    const points = s.points.slice(0, -1);
    setSam({ ...s, points });
    void samRequest(points, s.box);
  };

  const samAccept = () => {
    const deps = depsRef.current;
    const preview = samRef.current.preview;
    const img = deps.image();
    if (!preview || !img) return;
    const labelId = deps.stateRef.current.currentClass;
    if (labelId == null) {
      message.warning(uiText('先在右侧添加一个类别'));
      return;
    }
    const shape = samAccepted(deps.task, preview, labelId, img.width, img.height);
    if (!shape) {
      message.info(uiText('这里没分出目标，换个位置点，或者框一下试试'));
      samClear();
      return;
    }
    const st = deps.stateRef.current;
    if (shape.kind === 'pose') {
      deps.dispatch({ type: 'addPose', rect: shape.rect, source: 'sam', score: shape.score });
    } else {
      const change =
        shape.kind === 'polygon' ? { polygons: [...st.polygons, shape.shape] } : { boxes: [...st.boxes, shape.shape] };
      deps.dispatch({ type: 'commit', change });
      if (deps.stateRef.current !== st) deps.dispatch({ type: 'select', key: shape.shape.key });
    }
    samClear();
  };

  // Opening another image forgets what was proposed for the last one.
  const clearAssist = useCallback(() => {
    setCandidates([]);
    samClear();
  }, [samClear]);

  // A trial recognition of the rules drawer, as platform proposals.
  const applyPreview = async (result: Predictions) => {
    const labels = await depsRef.current.reloadLabels().catch(() => depsRef.current.labels);
    apply(result, labels, 'ai');
  };

  return {
    platform,
    platformModels,
    applyPreview,
    source,
    setSource,
    conf,
    setConf,
    runs,
    runId,
    setRunId,
    busy,
    batch,
    candidates,
    log,
    sam,
    samRunning: samRunning > 0,
    samReplied,
    predict,
    startBatch,
    pickCandidate,
    samClick,
    samBox,
    samClear,
    samUndoPoint,
    samAccept,
    clearAssist,
  };
}

export type Assist = ReturnType<typeof useAssist>;

export interface AssistSectionProps {
  assist: Assist;
  task: TaskType;
  remote: boolean;
  labels: Label[];
  colorOf: (labelId: number | null) => string;
  nameOf: (labelId: number | null) => string;
  // opens the recognition rules drawer
  onOpenRules?: () => void;
}

export function AssistSection({ assist: a, task, remote, labels, colorOf, nameOf, onOpenRules }: AssistSectionProps) {
  const classify = task === 'classify';
  const options: { label: string; value: AssistSource }[] = [
    { label: uiText('我的模型'), value: 'model' },
    ...(classify ? [] : [{ label: uiText('文本提示'), value: 'text' as AssistSource }]),
    ...(classify || !a.platform ? [] : [{ label: uiText('澄眺 AI'), value: 'ai' as AssistSource }]),
  ];
  const noRuns = a.source === 'model' && a.runs.length === 0;
  const ready = sourceReady({
    source: a.source,
    runId: a.runId,
    classCount: labels.length,
    modelCode: a.platformModels.code,
    modelError: a.platformModels.error,
  });
  const missing = a.source === 'text' ? missingPromptNames(labels) : [];
  const explain =
    task === 'segment'
      ? uiText(
          '按类别名在图里找目标（开放词汇检测 + SAM 出轮廓）。模型只懂英文，常见的中文类别会自动对应英文（如 安全帽 → helmet，显示在类别名后面）；对不上或想改的，在类别的{icon}里填「英文提示词」。首次使用需要下载模型。',
        )
      : uiText(
          '按类别名在图里找目标（开放词汇检测）。模型只懂英文，常见的中文类别会自动对应英文（如 安全帽 → helmet，显示在类别名后面）；对不上或想改的，在类别的{icon}里填「英文提示词」。首次使用需要下载模型。',
        );

  return (
    <section className="assist-section">
      <h3 style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center' }}>
        <span>{uiText('AI 辅助')}</span>
        {!classify && platformEnabled() && onOpenRules && (
          <Tooltip title={uiText('告诉澄眺 AI 每个类别具体指什么；可以和 AI 聊，它帮你整理规则、在这张图上试识别')}>
            <a className="assist-rules-link" data-act="open-rules" style={{ fontSize: 12 }} onClick={onOpenRules}>
              {uiText('识别规则')}
            </a>
          </Tooltip>
        )}
      </h3>
      {options.length > 1 && (
        <Segmented
          size="small"
          block
          className="assist-source"
          value={a.source}
          options={options}
          onChange={(v) => a.setSource(v as AssistSource)}
        />
      )}
      {a.source === 'model' &&
        (noRuns ? (
          <div className="dim" data-assist="no-runs">
            {uiText('标注几十张后去「训练」页训练一个模型，就能用它自动标注剩下的图片。')}
          </div>
        ) : (
          <LongSelect
            size="small"
            className="assist-run"
            style={{ width: '100%' }}
            value={a.runId ?? undefined}
            onChange={(v: number) => a.setRunId(v)}
            options={a.runs.map((r) => ({ value: r.id, label: runLabel(r, classify) }))}
          />
        ))}
      {a.source === 'text' && (
        <>
          <div className="dim" style={{ fontSize: 12 }}>
            {uiTextNode(explain, 'icon', <EditOutlined />)}
          </div>
          {missing.length > 0 && (
            <div style={{ fontSize: 12, color: 'var(--warn)' }} data-assist="missing-prompts">
              {uiText('还没填英文提示词：{names}', { names: listText(missing) })}
            </div>
          )}
        </>
      )}
      {a.source === 'ai' && <PlatformSourcePanel p={a.platformModels} task={task} />}
      {!noRuns && (
        <>
          <div className="row assist-conf" style={{ alignItems: 'center', gap: 8 }}>
            <span>{uiText('置信度')}</span>
            <Slider
              style={{ flex: 1 }}
              min={CONF_MIN}
              max={CONF_MAX}
              step={CONF_STEP}
              value={a.conf}
              onChange={(v: number) => a.setConf(v)}
            />
            <span className="dim">{a.conf.toFixed(2)}</span>
          </div>
          {a.busy && a.source !== 'model' && (
            <div className="dim" style={{ fontSize: 12 }} data-assist="log">
              {a.log
                ? a.log.slice(0, 80)
                : a.source === 'ai'
                  ? uiText('正在请求澄眺 AI…')
                  : uiText('首次使用要安装组件、下载模型，可能需要几分钟…')}
            </div>
          )}
          <div className="row" style={{ display: 'flex', flexWrap: 'wrap', gap: 6 }}>
            <Button
              size="small"
              type="primary"
              data-act="predict"
              loading={a.busy}
              disabled={!ready}
              onClick={() => void a.predict()}
            >
              {classify ? uiText('预测本图 (P)') : uiText('标注本图 (P)')}
            </Button>
            {!remote && (
              <Button size="small" data-act="prelabel" disabled={!ready || a.batch != null} onClick={a.startBatch}>
                {uiText('批量预标注')}
              </Button>
            )}
          </div>
          {a.batch && <Progress className="prelabel-progress" size="small" percent={progressPercent(a.batch)} />}
        </>
      )}
      {classify && a.candidates.length > 0 && (
        <div className="assist-candidates">
          <div className="dim">{uiText('模型的候选（点选采用）')}</div>
          {a.candidates.map((c) => (
            <div
              key={c.labelId}
              className="lbl candidate"
              data-label={c.labelId}
              style={{ cursor: 'pointer', display: 'flex', gap: 6, alignItems: 'center' }}
              onClick={() => a.pickCandidate(c)}
            >
              <span
                className="dot"
                style={{ background: colorOf(c.labelId), width: 10, height: 10, borderRadius: 5 }}
              />
              <span className="n">{nameOf(c.labelId)}</span>
              <span className="dim">{c.score.toFixed(2)}</span>
            </div>
          ))}
        </div>
      )}
    </section>
  );
}
