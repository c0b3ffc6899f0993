import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  Alert,
  App as AntApp,
  Button,
  Card,
  Checkbox,
  Empty,
  Form,
  InputNumber,
  Progress,
  Radio,
  Select,
  Space,
  Table,
  Tag,
  Tooltip,
} from 'antd';
import { DeleteOutlined, FolderOpenOutlined } from '@ant-design/icons';
import { api } from '../api';
import { uiText } from '../i18n';
import { prefs } from '../prefs';
import { appStore } from '../store';
import { errorText, listenDesktop, subscription } from '../transport';
import type { DatasetVersion, EnvStatus, RunDetail, RunRecord, SplitSummary, TrainConfig, TrainEvent } from '../types';
import type { ProjectPageProps } from './pageProps';
import {
  changeModel,
  eligibleBaseRuns,
  epochsText,
  findModel,
  fitFormToTask,
  formatDate,
  formatTime,
  loadTrainForm,
  metricNames,
  modelDisplayName,
  modelsOf,
  progressPercent,
  recommendedModel,
  RUN_STATUS_TAGS,
  saveTrainForm,
  type LiveProgress,
} from './train/catalog';
import { formatRemaining, LineChart } from './train/chart';
import RunCompareDialog from './train/RunCompareDialog';
import AugmentationPanel from './train/AugmentationPanel';
import ExternalModelDialog from './train/ExternalModelDialog';
import LongSelect from '../LongSelect';

const DESCRIPTIONS: Record<string, string> = {
  detect: '用已标注和已审核的图片训练检测模型。',
  segment: '用已标注和已审核的图片训练实例分割模型。',
  pose: '用已标注和已审核的图片训练关键点模型。',
  classify: '用已标注和已审核的图片训练图像分类模型。',
};
const FEW_IMAGES: Record<string, string> = {
  classify: '图片较少，建议每个类别至少标 100 张图再训练。',
  pose: '图片较少，建议每个类别至少标 100 个目标再训练。',
  detect: '图片较少，建议每个类别至少标 100 个框再训练。',
  segment: '图片较少，建议每个类别至少标 100 个框再训练。',
};
const CLASSIFY_SIZES = [128, 160, 224, 256, 320, 384];
const OTHER_SIZES = [320, 416, 480, 640, 800, 960, 1280];
const MAX_TICKED = 8;

const isMac = () => typeof navigator !== 'undefined' && navigator.userAgent.includes('Mac');
const asList = <T,>(v: T[] | null | undefined): T[] => (Array.isArray(v) ? v : []);
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function StatusTag({ status }: { status: string }) {
  const t = RUN_STATUS_TAGS[status];
  return <Tag color={t?.color}>{t ? uiText(t.text) : status}</Tag>;
}

// Keeps the first eight ticked ids.
export function tickRuns(ids: number[]): number[] {
  return ids.slice(0, MAX_TICKED);
}

export default function TrainPage({ project }: ProjectPageProps) {
  const { message, modal } = AntApp.useApp();
  const task = project.task;
  const [env, setEnv] = useState<EnvStatus | null>(null);
  const [split, setSplit] = useState<SplitSummary | null>(null);
  const [runs, setRuns] = useState<RunRecord[]>([]);
  const [versions, setVersions] = useState<DatasetVersion[]>([]);
  const [selected, setSelected] = useState<number | null>(null);
  const selectedRef = useRef<number | null>(null);
  const [detail, setDetail] = useState<RunDetail | null>(null);
  const [live, setLive] = useState<LiveProgress | null>(null);
  const [starting, setStarting] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [advanced, setAdvanced] = useState(() => prefs.get('trainAdv', '0') === '1');
  const [ticked, setTicked] = useState<number[]>([]);
  const [comparing, setComparing] = useState(false);
  const [importingModel, setImportingModel] = useState(false);
  const [form, setForm] = useState<TrainConfig>(() => loadTrainForm(task));
  const logRef = useRef<HTMLDivElement>(null);

  const update = useCallback(
    (patch: Partial<TrainConfig>) => {
      setForm((f) => {
        const next = { ...f, ...patch };
        saveTrainForm(task, next);
        return next;
      });
    },
    [task],
  );

  useEffect(() => {
    const fitted = fitFormToTask(form, task);
    if (fitted) update(fitted);
    // only when the page mounts
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const select = useCallback(
    (id: number | null) => {
      selectedRef.current = id;
      setSelected(id);
      setDetail(null);
      setLive(null);
      if (id == null) return;
      api.runDetail(id).then(
        (d) => {
          if (selectedRef.current !== id) return;
          setDetail(d);
          requestAnimationFrame(() => {
            const box = logRef.current;
            if (box) box.scrollTop = box.scrollHeight;
          });
        },
        (e) => message.error(errorText(e)),
      );
    },
    [message],
  );

  const reloadRuns = useCallback(() => api.listRuns().then((l) => setRuns(asList(l))), []);
  const reloadDetail = useCallback(() => {
    const id = selectedRef.current;
    if (id == null) return Promise.resolve();
    return api.runDetail(id).then((d) => {
      if (selectedRef.current === id) setDetail(d);
    });
  }, []);

  useEffect(() => {
    let gone = false;
    (async () => {
      try {
        const [list, summary] = await Promise.all([api.listRuns(), api.splitSummary()]);
        if (gone) return;
        setRuns(asList(list));
        setSplit(summary ?? null);
        const running = await api.runningRun();
        if (gone) return;
        select(running ?? asList(list)[0]?.id ?? null);
      } catch (e) {
        if (!gone) message.error(errorText(e));
      }
      api.envStatus(false).then(
        (s) => !gone && setEnv(s),
        () => undefined,
      );
      api.listVersions().then(
        (v) => !gone && setVersions(asList(v)),
        () => undefined,
      );
    })();
    return () => {
      gone = true;
    };
  }, [message, select]);

  useEffect(() => {
    return subscription(
      listenDesktop<TrainEvent & { project?: string }>('train-event', ({ payload }) => {
        // Run ids are per project: events of a run another project started are not ours.
        if (payload.project != null && payload.project !== project.path) return;
        const ev = payload.event ?? ({} as TrainEvent['event']);
        const quiet = () => undefined;
        // Whatever run is shown, the list must learn that nothing trains any more.
        if (ev.type === 'finished') reloadRuns().catch(quiet);
        if (payload.runId !== selectedRef.current) return;
        switch (ev.type) {
          case 'progress':
            setLive(ev as LiveProgress);
            break;
          case 'metric':
          case 'log':
          case 'error':
            reloadDetail().catch(quiet);
            break;
          case 'batch':
            message.warning(
              uiText('显存不够，批大小已从 {was} 自动调到 {batch}，重新开始训练', { was: ev.was, batch: ev.batch }),
            );
            reloadRuns().catch(quiet);
            reloadDetail().catch(quiet);
            break;
          case 'finished':
            setLive(null);
            reloadDetail().catch(quiet);
            if (ev.status === 'failed') message.error(uiText('训练失败，看下方日志'));
            break;
          default:
            break;
        }
      }),
    );
  }, [project.path, message, reloadDetail, reloadRuns]);

  const [firstMetric, secondMetric] = metricNames(task);
  const trainable = split ? split.train + split.val + split.test + split.unset : 0;
  const validVersion = versions.find((v) => v.id === form.version) ?? null;
  const baseRuns = useMemo(() => eligibleBaseRuns(runs, task), [runs, task]);
  const baseRun = baseRuns.find((r) => r.id === form.baseRun) ?? null;
  const vram = env?.gpu?.vramMb ?? 0;
  const recommended = recommendedModel(task, vram, isMac());
  const training = runs.some((r) => r.status === 'running');
  const envMissing = env != null && !env.ready;
  const canStart = !training && (validVersion != null || trainable > 0) && !envMissing;
  const model = findModel(form.model);

  const start = async () => {
    setStarting(true);
    try {
      const id = await api.startTraining({ ...form, version: validVersion?.id ?? null, baseRun: baseRun?.id ?? null });
      await reloadRuns().catch(() => undefined);
      select(id);
      api.splitSummary().then(setSplit, () => undefined);
      message.success(uiText('已开始训练'));
    } catch (e) {
      modal.error({ title: uiText('没能开始训练'), content: errorText(e) });
    } finally {
      setStarting(false);
    }
  };

  const stop = (id: number) =>
    api.stopTraining(id).then(
      () => message.info(uiText('正在停止，当前这批算完就停')),
      (e) => message.error(errorText(e)),
    );

  const exportOnnx = async (id: number) => {
    setExporting(true);
    try {
      const path = await api.exportOnnx(id);
      reloadRuns().catch(() => undefined);
      reloadDetail().catch(() => undefined);
      modal.success({
        title: uiText('已导出 ONNX'),
        okText: uiText('好的'),
        content: (
          <div>
            <div style={{ wordBreak: 'break-all' }}>{path}</div>
            <div>{uiText('同目录的 model.json 里有类别和输入输出说明。')}</div>
          </div>
        ),
      });
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setExporting(false);
    }
  };

  const remove = (run: RunRecord) =>
    modal.confirm({
      title: uiText('删除训练记录 {name}？', { name: run.name }),
      content: uiText('模型文件、日志和这次训练用的数据集副本都会删除，无法恢复。'),
      okText: uiText('删除'),
      okButtonProps: { danger: true },
      cancelText: uiText('取消'),
      onOk: async () => {
        try {
          await api.deleteRun(run.id);
          const list = asList(await api.listRuns());
          setRuns(list);
          setTicked((t) => t.filter((x) => x !== run.id));
          select(list[0]?.id ?? null);
        } catch (e) {
          message.error(errorText(e));
        }
      },
    });

  const chooseBase = (value: number | null) => {
    const run = baseRuns.find((r) => r.id === value);
    if (!run) {
      update({ baseRun: null });
      return;
    }
    update({
      baseRun: run.id,
      model: String(run.config.model),
      imgSize: num(run.config.imgSize) ?? form.imgSize,
    });
  };

  const shown = detail?.run ?? null;
  const shownConfig = (shown?.config ?? {}) as Record<string, unknown>;
  const runEpochs = num(shownConfig.epochs) ?? form.epochs;
  const images = shownConfig.images as Record<string, number> | undefined;
  const metrics = detail?.metrics ?? [];
  const series = (key: string) => metrics.map((m) => num(m[key]));
  const percent = progressPercent(live, metrics.length, runEpochs);
  const hw = isMac()
    ? uiText('Apple 芯片')
    : vram > 0
      ? uiText('显卡 {n}GB 显存', { n: Math.round(vram / 1024) })
      : uiText('没有检测到 NVIDIA 显卡，CPU 训练选轻一点的');
  const sizes = task === 'classify' ? CLASSIFY_SIZES : OTHER_SIZES;
  const sizeTip = model?.fixedSize
    ? uiText('这个模型固定用 {size}×{size} 输入', { size: model.fixedSize })
    : task === 'classify'
      ? uiText('分类一般用 224；细节多的图可以加大')
      : uiText('目标小（远处的人、安全帽）用大尺寸，速度会变慢');
  const tickedRuns = runs.filter((r) => ticked.includes(r.id));

  return (
    <div className="page train-page">
      <div className="train-grid">
        <div className="train-left">
          <h1>{uiText('训练')}</h1>
          <div className="muted">{uiText(DESCRIPTIONS[task] ?? DESCRIPTIONS.detect)}</div>
          {envMissing && env.python && !env.managed && (
            // The user's own interpreter: say what it lacks, not how to install ours.
            <Alert
              type="warning"
              showIcon
              data-testid="own-python"
              message={uiText('你选的 Python 还不能训练')}
              description={
                env.error ??
                uiText(
                  '{python} 里没有 torch。请在这个环境里装上 PyTorch，或在设置里清空这个路径，改用软件自己安装的环境。',
                  {
                    python: env.python,
                  },
                )
              }
              action={
                <Button size="small" onClick={() => appStore.getState().setPage('settings')}>
                  {uiText('去设置')}
                </Button>
              }
            />
          )}
          {envMissing && !(env.python && !env.managed) && (
            <Alert
              type="warning"
              showIcon
              message={uiText('还没有训练环境')}
              description={uiText('第一次训练前需要安装 PyTorch，约 3GB，只需要一次。')}
              action={
                <Button size="small" type="primary" onClick={() => appStore.getState().setPage('settings')}>
                  {uiText('去安装')}
                </Button>
              }
            />
          )}
          <div className="card">
            <div className="muted">{uiText('可训练图片')}</div>
            <div className="kpi" data-testid="trainable">
              {trainable}
            </div>
            <div className="dim">
              {uiText('训练 {train} · 验证 {val} · 测试 {test}', {
                train: split?.train ?? 0,
                val: split?.val ?? 0,
                test: split?.test ?? 0,
              })}
              {split && split.unset > 0 && ` · ${uiText('未划分 {n}（开始训练时按比例分配）', { n: split.unset })}`}
            </div>
            {trainable >= 1 && trainable <= 49 && (
              <div className="warn">{uiText(FEW_IMAGES[task] ?? FEW_IMAGES.detect)}</div>
            )}
          </div>
          <div className="card">
            <Form layout="vertical" size="small">
              <Form.Item
                label={
                  <Tooltip
                    title={uiText(
                      '补了新数据后，接着上次训好的模型继续训，比从头训快、也更稳。类别有变化时，分类部分会重新学',
                    )}
                  >
                    {uiText('起点')}
                  </Tooltip>
                }
              >
                <LongSelect
                  data-testid="base-run"
                  value={baseRun?.id ?? -1}
                  onChange={(v: number) => chooseBase(v === -1 ? null : v)}
                  options={[
                    { value: -1, label: uiText('从预训练权重开始（从头训）') },
                    ...baseRuns.map((r) => ({
                      value: r.id,
                      label: `${uiText('接着「{name}」继续训', { name: r.name })} · ${modelDisplayName(r)} · ${firstMetric} ${
                        r.bestMap50 == null ? '—' : r.bestMap50.toFixed(3)
                      }`,
                    })),
                  ]}
                />
              </Form.Item>
              <Form.Item label={uiText('模型')}>
                <Radio.Group
                  value={form.model}
                  disabled={baseRun != null}
                  onChange={(e) => update(changeModel(form, e.target.value as string, task))}
                >
                  <Space direction="vertical">
                    {modelsOf(task).map((m) => (
                      <Radio key={m.value} value={m.value} data-model={m.value}>
                        <b>{m.name}</b> {m.value === recommended && <Tag color="blue">{uiText('推荐')}</Tag>}
                        {m.yolox && <Tag color="green">YOLO</Tag>}
                        {m.oneStage && <Tag>{uiText('单阶段')}</Tag>}
                        <div className="dim" style={{ fontSize: 12 }}>
                          {uiText(m.desc)}
                        </div>
                      </Radio>
                    ))}
                  </Space>
                </Radio.Group>
                <div className="dim" style={{ fontSize: 12 }}>
                  {baseRun
                    ? uiText('接着训练时沿用那次的模型')
                    : uiText('标「推荐」的是按这台电脑推荐的（{hw}）', { hw })}
                </div>
              </Form.Item>
              <Form.Item
                label={
                  <Tooltip title={uiText('数据越少需要的轮数越多；一般 20~50，YOLOX 建议 50 以上')}>
                    {uiText('训练轮数')}
                  </Tooltip>
                }
              >
                <InputNumber
                  data-testid="epochs"
                  min={1}
                  max={500}
                  value={form.epochs}
                  onChange={(v) => update({ epochs: v == null ? 30 : Number(v) })}
                />
              </Form.Item>
              <Form.Item
                label={
                  <Tooltip
                    title={uiText(
                      '选一个数据集版本训练，方便对比不同数据的效果；版本在「数据 → 管理 → 数据集版本」里保存',
                    )}
                  >
                    {uiText('训练数据')}
                  </Tooltip>
                }
              >
                <LongSelect
                  value={validVersion?.id ?? -1}
                  onChange={(v: number) => update({ version: v === -1 ? null : v })}
                  options={[
                    { value: -1, label: uiText('当前数据（{n} 张）', { n: trainable }) },
                    ...versions.map((v) => ({
                      value: v.id,
                      label: uiText('版本「{name}」（{n} 张，{date}）', {
                        name: v.name,
                        n: v.images,
                        date: formatDate(v.createdAt),
                      }),
                    })),
                  ]}
                />
              </Form.Item>
              <a
                onClick={() => {
                  const next = !advanced;
                  setAdvanced(next);
                  prefs.set('trainAdv', next ? '1' : '0');
                }}
              >
                {advanced ? uiText('收起高级设置 ▴') : uiText('高级设置：输入尺寸、批大小、数据增强、设备 ▾')}
              </a>
              {advanced && (
                <div className="train-advanced">
                  <div className="row">
                    <Form.Item label={<Tooltip title={sizeTip}>{uiText('输入尺寸')}</Tooltip>}>
                      <Select
                        style={{ width: 110 }}
                        disabled={model?.fixedSize != null}
                        value={model?.fixedSize ?? form.imgSize}
                        onChange={(v: number) => update({ imgSize: v })}
                        options={sizes.map((s) => ({ value: s, label: String(s) }))}
                      />
                    </Form.Item>
                    <Form.Item label={<Tooltip title={uiText('显存不够报错时调小')}>{uiText('批大小')}</Tooltip>}>
                      <InputNumber
                        min={1}
                        max={64}
                        value={form.batch}
                        onChange={(v) => update({ batch: v == null ? 4 : Number(v) })}
                      />
                    </Form.Item>
                  </div>
                  {model?.yolox ? (
                    <Alert
                      type="info"
                      message={uiText('YOLOX 用官方的数据增强')}
                      description={uiText(
                        'Mosaic 拼图、MixUp、随机缩放旋转、颜色抖动、水平翻转、多尺度训练都自动开启，最后约 10% 的轮数关掉强增强收尾。学习率按批大小自动换算（界面上的学习率当作批大小 64 时的值）。',
                      )}
                    />
                  ) : (
                    <AugmentationPanel
                      aug={form.aug}
                      task={task}
                      imgSize={model?.fixedSize ?? form.imgSize}
                      fixedSize={model?.fixedSize != null}
                      onChange={(aug) => update({ aug })}
                    />
                  )}
                  <Form.Item label={uiText('设备')}>
                    <Radio.Group value={form.device} onChange={(e) => update({ device: e.target.value })}>
                      <Radio value="auto">{uiText('自动（有显卡用显卡）')}</Radio>
                      <Radio value="cpu">{uiText('只用 CPU')}</Radio>
                    </Radio.Group>
                  </Form.Item>
                  <Checkbox checked={form.onlyReviewed} onChange={(e) => update({ onlyReviewed: e.target.checked })}>
                    {uiText('只用已审核的图片')}
                  </Checkbox>
                </div>
              )}
              <Button type="primary" block loading={starting} disabled={!canStart} onClick={start} data-testid="start">
                {training ? uiText('已有训练在进行') : uiText('开始训练')}
              </Button>
            </Form>
          </div>
        </div>
        <div className="train-right">
          {detail && shown ? (
            <>
              <div className="card run-card">
                <div className="row" style={{ justifyContent: 'space-between' }}>
                  <div>
                    <div className="row">
                      <b>{shown.name}</b>
                      <StatusTag status={shown.status} />
                    </div>
                    <div className="muted">
                      {modelDisplayName(shown)} · {String(shownConfig.imgSize ?? '')}px ·{' '}
                      {images &&
                        uiText('训练 {train} 张 / 验证 {val} 张 / {anns} 个标注', {
                          train: images.train,
                          val: images.val,
                          anns: images.anns ?? images.boxes,
                        })}
                      {shownConfig.batchRequested != null &&
                        ` · ${uiText('批大小 {batch}（显存不够，从 {req} 自动调小）', {
                          batch: shownConfig.batch,
                          req: shownConfig.batchRequested,
                        })}`}
                    </div>
                  </div>
                  <Space size="small">
                    {shown.status === 'running' && (
                      <Button size="small" danger onClick={() => stop(shown.id)}>
                        {uiText('停止')}
                      </Button>
                    )}
                    {shown.hasWeights && (
                      <Button size="small" onClick={() => appStore.getState().setPage('eval')}>
                        {uiText('看评估')}
                      </Button>
                    )}
                    {shown.hasWeights && shown.engine !== 'external' && (
                      <Button size="small" loading={exporting} onClick={() => exportOnnx(shown.id)}>
                        {shown.hasOnnx ? uiText('重新导出 ONNX') : uiText('导出 ONNX')}
                      </Button>
                    )}
                    <Tooltip title={uiText('打开训练文件夹')}>
                      <Button
                        size="small"
                        icon={<FolderOpenOutlined />}
                        onClick={() => api.revealPath(shown.dir).catch((e) => message.error(errorText(e)))}
                      />
                    </Tooltip>
                    {shown.status !== 'running' && (
                      <Button
                        size="small"
                        icon={<DeleteOutlined />}
                        aria-label="delete"
                        onClick={() => remove(shown)}
                      />
                    )}
                  </Space>
                </div>
                {shown.status === 'running' && (
                  <div className="train-progress">
                    <Progress percent={percent} status="active" />
                    <div className="dim">
                      {live
                        ? uiText('第 {epoch} / {epochs} 轮 · 本轮 {iter}/{iters} · loss {loss} · 预计剩余 {eta}', {
                            epoch: live.epoch,
                            epochs: live.epochs,
                            iter: live.iter,
                            iters: live.iters,
                            loss: num(live.loss)?.toFixed(4) ?? '—',
                            eta: formatRemaining(live.eta),
                          })
                        : uiText('正在准备（首次会下载预训练权重）…')}
                    </div>
                  </div>
                )}
                {detail.error && shown.status !== 'running' && (
                  <Alert
                    type="error"
                    message={uiText('训练出错')}
                    description={
                      <pre
                        style={{ whiteSpace: 'pre-wrap', fontSize: 12, maxHeight: 160, overflow: 'auto', margin: 0 }}
                      >
                        {detail.error}
                      </pre>
                    }
                  />
                )}
                <div className="cards" style={{ gridTemplateColumns: '1fr 1fr' }}>
                  <div>
                    <div>{uiText('损失 loss')}</div>
                    <LineChart
                      series={[{ name: 'loss', color: '#3d8bfd', values: series('loss') }]}
                      xMax={runEpochs}
                      yMin={0}
                      format={(v) => v.toFixed(2)}
                    />
                  </div>
                  <div>
                    <div>
                      {uiText('验证集')} <span style={{ color: '#2fb67c' }}>{firstMetric}</span> /{' '}
                      <span style={{ color: '#9b7bf2' }}>{secondMetric}</span>
                      {shown.bestMap50 != null && ` ${uiText('最好 {v}', { v: shown.bestMap50.toFixed(3) })}`}
                    </div>
                    <LineChart
                      series={[
                        { name: 'map50', color: '#2fb67c', values: series('map50') },
                        { name: 'map', color: '#9b7bf2', values: series('map') },
                      ]}
                      xMax={runEpochs}
                      yMin={0}
                      yMax={1}
                    />
                  </div>
                </div>
              </div>
              <Card size="small" title={uiText('日志')}>
                <div className="logbox" ref={logRef}>
                  {detail.log.length ? detail.log.join('\n') : '—'}
                </div>
              </Card>
            </>
          ) : (
            <div className="card">
              <Empty description={uiText('还没有训练记录')} />
            </div>
          )}
          <div className="card run-list">
            <div className="row" style={{ justifyContent: 'space-between' }}>
              <div>
                <b>{uiText('训练记录')}</b> <span className="dim">· {uiText('勾选两次以上可以对比')}</span>
              </div>
              <Space size="small">
                {task === 'detect' && (
                  <Tooltip title={uiText('导入别处训好的 YOLO 等 ONNX 模型，用来预标注、评估、误报测试')}>
                    <Button size="small" onClick={() => setImportingModel(true)} data-testid="import-external">
                      {uiText('导入外部模型')}
                    </Button>
                  </Tooltip>
                )}
                <Button size="small" disabled={ticked.length < 2} onClick={() => setComparing(true)}>
                  {ticked.length >= 2 ? uiText('对比所选（{n}）', { n: ticked.length }) : uiText('对比所选')}
                </Button>
              </Space>
            </div>
            <Table<RunRecord>
              size="small"
              pagination={false}
              rowKey="id"
              dataSource={runs}
              rowSelection={{
                selectedRowKeys: ticked,
                onChange: (keys) => setTicked(tickRuns(keys as number[])),
                getCheckboxProps: (r) => ({ disabled: r.status === 'running' }),
              }}
              onRow={(r) => ({
                onClick: () => select(r.id),
                style: { cursor: 'pointer', background: r.id === selected ? 'rgba(61,139,253,.12)' : undefined },
              })}
              columns={[
                { key: 'at', title: uiText('时间'), render: (_, r) => formatTime(r.createdAt) },
                { key: 'model', title: uiText('模型'), render: (_, r) => modelDisplayName(r) },
                {
                  key: 'data',
                  title: uiText('数据'),
                  render: (_, r) =>
                    typeof r.config?.versionName === 'string' ? (
                      String(r.config.versionName)
                    ) : (
                      <span className="dim">{uiText('当前数据')}</span>
                    ),
                },
                { key: 'epochs', title: uiText('轮数'), render: (_, r) => epochsText(r) },
                {
                  key: 'best',
                  title: firstMetric,
                  render: (_, r) => (r.bestMap50 == null ? '—' : r.bestMap50.toFixed(3)),
                },
                { key: 'status', title: uiText('状态'), render: (_, r) => <StatusTag status={r.status} /> },
              ]}
            />
          </div>
        </div>
      </div>
      <RunCompareDialog runs={tickedRuns} task={task} open={comparing} onClose={() => setComparing(false)} />
      {task === 'detect' && (
        <ExternalModelDialog
          open={importingModel}
          onClose={() => setImportingModel(false)}
          onDone={(id) => {
            reloadRuns()
              .catch(() => undefined)
              .then(() => select(id));
          }}
        />
      )}
    </div>
  );
}
