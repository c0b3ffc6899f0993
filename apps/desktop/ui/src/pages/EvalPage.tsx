import { useCallback, useEffect, useRef, useState } from 'react';
import { App as AntApp, Button, Empty, Segmented, Slider, Table, Tag, Tooltip } from 'antd';
import { FileTextOutlined, ReloadOutlined } from '@ant-design/icons';
import { api } from '../api';
import { uiText } from '../i18n';
import { saveDialog } from '../native';
import { appStore } from '../store';
import { errorText, listenDesktop, thumbUrl, type Unlisten } from '../transport';
import type { RunDetail, RunRecord } from '../types';
import type { ProjectPageProps } from './pageProps';
import { formatTime, metricNames, modelDisplayName } from './train/catalog';
import { LineChart } from './train/chart';
import FpTestPanel from './eval/FpTestPanel';
import {
  asEval,
  cellColor,
  chooseSplit,
  classifyCounts,
  defaultThreshold,
  errorCount,
  filterErrors,
  fixed,
  formatPercent,
  isBad,
  matrixMax,
  reportFileName,
  thresholdStart,
  type ErrorFilter,
  type EvalResult,
  type SplitResult,
  type Thresholds,
} from './eval/evalRules';
import LongSelect from '../LongSelect';

const withWeights = (list: RunRecord[] | null | undefined) =>
  (Array.isArray(list) ? list : []).filter((r) => r.hasWeights);

function description(result: EvalResult | null, split: string, s: SplitResult | null, task: string): string {
  const n = s?.images ?? 0;
  const onVal = split === 'val';
  const parts: string[] = [];
  if (result?.reevaluated) {
    const time = result.evaluatedAt ? formatTime(result.evaluatedAt) : '';
    parts.push(
      onVal
        ? uiText('用 {time} 时的数据重新评估，在验证集上（{n} 张）。', { time, n })
        : uiText('用 {time} 时的数据重新评估，在测试集上（{n} 张）。', { time, n }),
    );
  } else {
    const epoch = result?.bestEpoch ?? '—';
    parts.push(
      onVal
        ? uiText('用第 {epoch} 轮的最好模型，在验证集上（{n} 张）。', { epoch, n })
        : uiText('用第 {epoch} 轮的最好模型，在测试集上（{n} 张）。', { epoch, n }),
    );
  }
  parts.push(task === 'classify' ? uiText('每张图取模型分数最高的类别。') : uiText('置信度阈值 0.25，IoU 0.5。'));
  if (task === 'segment' || task === 'pose') parts.push(uiText('分割和关键点模型这里按目标框计算指标。'));
  return parts.join(' ');
}

const METRIC_CARDS = {
  classify: [
    { label: '准确率', key: 'map50', pct: true, tip: '分对的图片占全部图片的比例' },
    { label: '宏平均 F1', key: 'map', pct: false, tip: '各类别 F1 的平均，类别不均衡时比准确率更能反映效果' },
    { label: '平均精确率', key: 'precision', pct: true, tip: '各类别精确率的平均：判成某类的图里，真是这一类的比例' },
    { label: '平均召回率', key: 'recall', pct: true, tip: '各类别召回率的平均：某类的图里，被判对的比例' },
  ],
  other: [
    { label: 'mAP50', key: 'map50', pct: false, tip: 'IoU 0.5 时各类别平均精度的均值，最常用的检测指标' },
    { label: 'mAP50-95', key: 'map', pct: false, tip: 'IoU 0.5~0.95 的平均，对框的准确度要求更高' },
    { label: '精确率', key: 'precision', pct: true, tip: '模型报出来的框里，正确的比例。低说明误报多' },
    { label: '召回率', key: 'recall', pct: true, tip: '真实目标里，被找到的比例。低说明漏检多' },
  ],
} as const;

export function ThresholdCard({ thresholds, classify }: { thresholds: Thresholds; classify: boolean }) {
  const curve = Array.isArray(thresholds.curve) ? thresholds.curve : [];
  const start = thresholdStart(thresholds);
  const [pos, setPos] = useState(start);
  useEffect(() => setPos(start), [start, thresholds]);
  const best = thresholds.best ?? { conf: 0, precision: 0, recall: 0 };
  const point = curve[pos] ?? { ...best, f1: 0 };
  const rows = (thresholds.perClass ?? []).filter((r) => r.conf != null);
  const c = classifyCounts(point);
  return (
    <div className="card threshold-card" data-testid="threshold-card">
      <div className="row" style={{ justifyContent: 'space-between' }}>
        <div>
          <b>{uiText('置信度阈值')}</b> <span className="dim">· {uiText('部署时报警用多少阈值')}</span>
        </div>
        <div>
          {uiText('推荐')} <Tag color="blue">{fixed(best.conf, 2)}</Tag>
          <span className="dim" style={{ fontSize: 12 }}>
            {uiText('精确率 {p}、召回率 {r}（F1 最高）', {
              p: formatPercent(best.precision),
              r: formatPercent(best.recall),
            })}
          </span>
        </div>
      </div>
      <div style={{ display: 'grid', gridTemplateColumns: '3fr 2fr', gap: 12 }}>
        <div>
          <LineChart
            xMax={curve.length}
            yMin={0}
            yMax={1}
            xLabel={(i) => fixed(curve[i]?.conf, 2)}
            marker={pos}
            series={[
              { name: uiText('精确率'), color: '#3d8bfd', values: curve.map((p) => p.precision) },
              { name: uiText('召回率'), color: '#e7a33e', values: curve.map((p) => p.recall) },
              { name: 'F1', color: '#2fb67c', values: curve.map((p) => p.f1) },
            ]}
          />
          <div className="dim" style={{ fontSize: 12 }}>
            <span style={{ color: '#3d8bfd' }}>{uiText('精确率')}</span>
            {uiText('（报出来的有多少是对的）')} · <span style={{ color: '#e7a33e' }}>{uiText('召回率')}</span>
            {uiText('（真的目标找到了多少）')} · <span style={{ color: '#2fb67c' }}>F1</span>
            {uiText('（两者兼顾）')}
          </div>
        </div>
        <div>
          <div className="dim" style={{ fontSize: 12 }}>
            {uiText('拖动看不同阈值的效果')}
          </div>
          <Slider
            min={0}
            max={Math.max(0, curve.length - 1)}
            value={pos}
            onChange={(v: number) => setPos(v)}
            tooltip={{ formatter: (v) => fixed(curve[v ?? 0]?.conf, 2) }}
          />
          <div style={{ fontSize: 13, lineHeight: 1.9 }} data-testid="threshold-point">
            <div>
              {uiText('阈值')} <b>{fixed(point.conf, 2)}</b>
            </div>
            <div>
              {uiText('精确率')} <b>{formatPercent(point.precision)}</b>
              <span style={{ display: 'inline-block', width: 16 }} />
              {uiText('召回率')} <b>{formatPercent(point.recall)}</b>
            </div>
            {point.tp != null && (
              <div className="dim">
                {classify
                  ? uiText('下结论 {decided} 张，其中分对 {tp}、分错 {fp}；拿不准不下结论 {unsure}', c)
                  : uiText('找对 {tp}、误报 {fp}、漏掉 {fn}', { tp: point.tp, fp: point.fp ?? 0, fn: point.fn ?? 0 })}
              </div>
            )}
          </div>
          <div className="dim" style={{ fontSize: 12 }}>
            {classify
              ? uiText('最高分低于阈值的图当成「拿不准」，交给人看。')
              : uiText('误报多就调高阈值；漏报多就调低。')}
          </div>
        </div>
      </div>
      {rows.length > 0 && (
        <Table
          size="small"
          pagination={false}
          rowKey="index"
          dataSource={rows}
          columns={[
            { key: 'name', title: uiText('类别'), dataIndex: 'name' },
            { key: 'conf', title: uiText('推荐阈值'), render: (_, r) => fixed(r.conf, 2) },
            { key: 'p', title: uiText('精确率'), render: (_, r) => formatPercent(r.precision) },
            { key: 'r', title: uiText('召回率'), render: (_, r) => formatPercent(r.recall) },
            { key: 'f1', title: 'F1', render: (_, r) => fixed(r.f1, 3) },
          ]}
        />
      )}
    </div>
  );
}

export default function EvalPage({ project }: ProjectPageProps) {
  const { message } = AntApp.useApp();
  const task = project.task;
  const classify = task === 'classify';
  const [runs, setRuns] = useState<RunRecord[]>([]);
  const [selected, setSelected] = useState<number | null>(null);
  const selectedRef = useRef<number | null>(null);
  const [detail, setDetail] = useState<RunDetail | null>(null);
  const [split, setSplit] = useState('val');
  const [filter, setFilter] = useState<ErrorFilter>('all');
  const [evaluating, setEvaluating] = useState(false);
  const [logLine, setLogLine] = useState('');

  const loadDetail = useCallback(
    (id: number) =>
      api.runDetail(id).then(
        (d) => {
          if (selectedRef.current !== id) return;
          setDetail(d);
          setSplit((s) => chooseSplit(s, asEval(d?.eval)));
        },
        (e) => message.error(errorText(e)),
      ),
    [message],
  );

  const select = useCallback(
    (id: number | null) => {
      selectedRef.current = id;
      setSelected(id);
      setDetail(null);
      if (id != null) loadDetail(id);
    },
    [loadDetail],
  );

  useEffect(() => {
    let gone = false;
    api.listRuns().then(
      (l) => {
        if (gone) return;
        const list = withWeights(l);
        setRuns(list);
        select(list[0]?.id ?? null);
      },
      (e) => !gone && message.error(errorText(e)),
    );
    return () => {
      gone = true;
    };
  }, [message, select]);

  const run = runs.find((r) => r.id === selected) ?? null;
  const result = asEval(detail?.eval);
  const splitKeys = Object.keys(result?.splits ?? {});
  const s: SplitResult | null = result?.splits[split] ?? null;
  const [firstMetric] = metricNames(task);

  const evaluate = async () => {
    const id = selectedRef.current;
    if (id == null) return;
    setEvaluating(true);
    setLogLine('');
    let off: Unlisten | null = null;
    try {
      off = await listenDesktop<string>('eval-log', ({ payload }) => setLogLine(String(payload ?? ''))).catch(
        () => null,
      );
      await api.evaluateRun(id);
      await loadDetail(id);
      await api.listRuns().then(
        (l) => setRuns(withWeights(l)),
        () => undefined,
      );
      message.success(uiText('评估完成'));
    } catch (e) {
      message.error(errorText(e));
    } finally {
      off?.();
      setEvaluating(false);
    }
  };

  const exportReport = async () => {
    if (!run) return;
    let path: string | null;
    try {
      path = await saveDialog({
        title: uiText('保存交付报告'),
        defaultPath: reportFileName(project.name, run.name, uiText('模型报告')),
        filters: [{ name: uiText('网页报告'), extensions: ['html'] }],
      });
    } catch (e) {
      message.error(errorText(e));
      return;
    }
    if (!path) return;
    const saved = path;
    try {
      await api.exportReport(run.id, saved);
      message.success({
        duration: 8,
        content: (
          <span>
            {uiText('报告已导出，用浏览器打开后可以「打印 → 另存为 PDF」。')}{' '}
            <a onClick={() => api.revealPath(saved).catch((e) => message.error(errorText(e)))}>
              {uiText('打开所在文件夹')}
            </a>
          </span>
        ),
      });
    } catch (e) {
      message.error(errorText(e));
    }
  };

  if (!runs.length)
    return (
      <div className="empty-page" data-page="eval">
        <Empty description={uiText('还没有训练好的模型，先去「训练」页训练一个')} />
      </div>
    );

  const labels = [...(result?.classes ?? []), ...(classify ? [] : [uiText('背景')])];
  const confusion = Array.isArray(s?.confusion) ? s.confusion : [];
  const cmMax = matrixMax(confusion);
  const errors = Array.isArray(s?.errors) ? s.errors : [];
  const shownErrors = filterErrors(errors, classify ? 'all' : filter);
  const className = (i: number | undefined) => (i == null ? '' : (result?.classes[i] ?? String(i)));
  const cards = classify ? METRIC_CARDS.classify : METRIC_CARDS.other;

  return (
    <div className="page eval-page" data-page="eval">
      <div className="row" style={{ justifyContent: 'space-between', alignItems: 'flex-start' }}>
        <div>
          <h1>{uiText('评估')}</h1>
          <div className="muted" data-testid="eval-description">
            {description(result, split, s, task)}
          </div>
        </div>
        <div className="row">
          <Tooltip
            title={uiText(
              '用现在的已标注数据（验证集 / 测试集）重新算一遍指标。补了数据、或者导入的外部模型，都用这个',
            )}
          >
            <Button icon={<ReloadOutlined />} loading={evaluating} onClick={evaluate} data-testid="eval-run">
              {uiText('用当前数据评估')}
            </Button>
          </Tooltip>
          <Tooltip title={uiText('把数据、训练过程、评估、推荐阈值、误报测试整理成一份报告，交给客户验收')}>
            <Button
              icon={<FileTextOutlined />}
              disabled={!detail?.eval}
              onClick={exportReport}
              data-testid="eval-report"
            >
              {uiText('导出报告')}
            </Button>
          </Tooltip>
          {splitKeys.length > 1 && (
            <Segmented
              value={split}
              onChange={(v) => setSplit(String(v))}
              options={splitKeys.map((k) => ({ value: k, label: k === 'val' ? uiText('验证集') : uiText('测试集') }))}
              data-testid="eval-split"
            />
          )}
          <LongSelect
            style={{ width: 340 }}
            value={selected ?? undefined}
            onChange={(v: number) => select(v)}
            data-testid="eval-run-select"
            options={runs.map((r) => ({
              value: r.id,
              label: `${formatTime(r.createdAt)} · ${modelDisplayName(r)} · ${firstMetric} ${fixed(r.bestMap50, 3)}`,
            }))}
          />
        </div>
      </div>
      {evaluating && logLine && (
        <div className="dim" style={{ fontSize: 12 }} data-testid="eval-log">
          {logLine}
        </div>
      )}
      {s ? (
        <>
          <div className="cards" style={{ gridTemplateColumns: 'repeat(4, 1fr)' }} data-testid="eval-cards">
            {cards.map((c) => {
              const v = s[c.key];
              return (
                <Tooltip key={c.key} title={uiText(c.tip)}>
                  <div className="card">
                    <div className="muted">{c.label.startsWith('mAP') ? c.label : uiText(c.label)}</div>
                    <div className="kpi">{c.pct ? formatPercent(v) : fixed(v, 3)}</div>
                  </div>
                </Tooltip>
              );
            })}
          </div>
          {s.thresholds ? (
            <ThresholdCard thresholds={s.thresholds} classify={classify} />
          ) : (
            <div className="dim" style={{ fontSize: 12 }} data-testid="no-thresholds">
              {uiText('这次评估没有阈值曲线（旧版本训练的），点「用当前数据评估」就能算出推荐阈值。')}
            </div>
          )}
          <div style={{ display: 'grid', gridTemplateColumns: '1fr 1fr', gap: 12 }}>
            <div className="card">
              <b>{uiText('各类别')}</b>
              <Table
                size="small"
                pagination={false}
                rowKey="index"
                dataSource={Array.isArray(s.perClass) ? s.perClass : []}
                columns={[
                  { key: 'name', title: uiText('类别'), dataIndex: 'name' },
                  { key: 'gt', title: classify ? uiText('图片数') : uiText('真实框'), dataIndex: 'gt' },
                  { key: 'p', title: uiText('精确率'), render: (_, r) => formatPercent(r.precision) },
                  {
                    key: 'r',
                    title: uiText('召回率'),
                    render: (_, r) => (
                      <span style={isBad(r.recall) ? { color: 'var(--bad)' } : undefined}>
                        {formatPercent(r.recall)}
                      </span>
                    ),
                  },
                  {
                    key: 'ap',
                    title: classify ? 'F1' : 'AP50',
                    render: (_, r) => (
                      <span style={isBad(r.ap50) ? { color: 'var(--bad)' } : undefined}>{fixed(r.ap50, 3)}</span>
                    ),
                  },
                ]}
              />
            </div>
            <div className="card" style={{ overflow: 'auto' }}>
              <b>{uiText('混淆矩阵')}</b> <span className="dim">{uiText('（行：真实，列：预测）')}</span>
              <table className="cm" data-testid="confusion">
                <thead>
                  <tr>
                    <th />
                    {labels.map((l, i) => (
                      <th key={i}>{l}</th>
                    ))}
                  </tr>
                </thead>
                <tbody>
                  {confusion.map((row, i) => (
                    <tr key={i}>
                      <th>{labels[i] ?? String(i)}</th>
                      {(row ?? []).map((v, j) => (
                        <td
                          key={j}
                          style={{ background: cellColor(v, cmMax, i === j) }}
                          title={uiText('真实「{gt}」→ 预测「{pred}」：{n}', {
                            gt: labels[i] ?? String(i),
                            pred: labels[j] ?? String(j),
                            n: v,
                          })}
                        >
                          {v ? v : ''}
                        </td>
                      ))}
                    </tr>
                  ))}
                </tbody>
              </table>
              <div className="dim" style={{ fontSize: 12 }}>
                {classify
                  ? uiText('对角线是分对的，其他格子是把某类误判成另一类。')
                  : uiText('最后一列「背景」是漏检，最后一行「背景」是误报。')}
              </div>
            </div>
          </div>
          <div className="card" data-testid="eval-errors">
            <div className="row" style={{ justifyContent: 'space-between' }}>
              <div>
                <b>{uiText('错例')}</b> <span className="dim">· {uiText('点图片去标注页检查和修改')}</span>
              </div>
              {classify ? (
                <span className="dim">
                  {uiText('分错 {n} 张，按模型把握从高到低（越靠前越可能是标错了）', { n: errors.length })}
                </span>
              ) : (
                <Segmented
                  size="small"
                  value={filter}
                  onChange={(v) => setFilter(v as ErrorFilter)}
                  data-testid="error-filter"
                  options={[
                    { value: 'all', label: uiText('全部 {n}', { n: errorCount(errors, 'all') }) },
                    { value: 'missed', label: uiText('有漏检 {n}', { n: errorCount(errors, 'missed') }) },
                    { value: 'extra', label: uiText('有误报 {n}', { n: errorCount(errors, 'extra') }) },
                    { value: 'wrong', label: uiText('类别错 {n}', { n: errorCount(errors, 'wrong') }) },
                  ]}
                />
              )}
            </div>
            {shownErrors.length ? (
              <div className="thumbs">
                {shownErrors.map((e, i) => (
                  <div
                    key={`${e.imageId}-${i}`}
                    className="thumb"
                    onClick={() => appStore.getState().annotateImage(e.imageId)}
                  >
                    <img src={thumbUrl(project.path, e.imageId)} loading="lazy" draggable={false} alt="" />
                    <div className="nm">
                      {classify
                        ? e.gt != null && e.pred != null
                          ? uiText('标「{gt}」→ 判「{pred}」', { gt: className(e.gt), pred: className(e.pred) })
                          : ''
                        : [
                            (e.missed ?? 0) > 0 ? uiText('漏 {n}', { n: e.missed }) + ' ' : '',
                            (e.extra ?? 0) > 0 ? uiText('误 {n}', { n: e.extra }) + ' ' : '',
                            (e.wrong ?? 0) > 0 ? uiText('错 {n}', { n: e.wrong }) : '',
                          ].join('')}
                    </div>
                  </div>
                ))}
              </div>
            ) : (
              <Empty description={uiText('没有错例')} />
            )}
          </div>
        </>
      ) : (
        <div className="card" style={{ padding: 48 }} data-testid="eval-empty">
          <Empty
            description={
              run?.engine === 'external'
                ? uiText('导入的外部模型还没有评估，点「用当前数据评估」算一下它在你数据上的表现')
                : uiText('这次训练没有评估结果（可能是中途停止的），可以点「用当前数据评估」')
            }
          />
        </div>
      )}
      {!classify && detail && run && <FpTestPanel run={run} defaultConf={defaultThreshold(s)} />}
    </div>
  );
}
