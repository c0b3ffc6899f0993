import { useEffect, useState, type ReactNode } from 'react';
import { App as AntApp, Empty, Modal, Spin, Table } from 'antd';
import { api } from '../../api';
import { listText, uiText } from '../../i18n';
import { errorText } from '../../transport';
import type { RunDetail, RunRecord } from '../../types';
import { epochsText, formatTime, metricNames, modelDisplayName } from './catalog';
import { formatElapsed, LineChart, runColor } from './chart';

const AUG_NAMES: [string, string][] = [
  ['hflip', '左右翻转'],
  ['vflip', '上下翻转'],
  ['brightness', '亮度'],
  ['contrast', '对比度'],
  ['saturation', '饱和度'],
  ['hue', '色调'],
  ['blur', '模糊'],
  ['noise', '噪点'],
  ['scale', '多尺度'],
];

type Config = Record<string, unknown>;
type Metric = Record<string, unknown>;
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const shown = (v: unknown): string => (v == null ? '—' : String(v));

export function augText(config: Config): string {
  const aug = config.aug;
  if (aug == null || typeof aug !== 'object') return uiText('默认');
  const on = AUG_NAMES.filter(([k]) => (aug as Record<string, unknown>)[k]).map(([, n]) => uiText(n));
  return on.length ? listText(on) : uiText('关闭@@状态');
}

// The companion metric of the epoch with the highest map50 (the earliest on ties).
export function bestCompanion(metrics: Metric[]): number | null {
  let best: Metric | null = null;
  for (const m of metrics) {
    const v = num(m.map50);
    if (v != null && (best == null || v > (num(best.map50) ?? -Infinity))) best = m;
  }
  return best ? num(best.map) : null;
}

interface SettingRow {
  key: string;
  name: string;
  values: string[];
  plain?: boolean; // never bold
}

export function settingRows(details: RunDetail[], task: string): SettingRow[] {
  const [first, second] = metricNames(task);
  const cfg = (d: RunDetail) => (d.run.config ?? {}) as Config;
  const images = (d: RunDetail) => (cfg(d).images ?? null) as Config | null;
  const row = (key: string, name: string, f: (d: RunDetail) => string, plain = false): SettingRow => ({
    key,
    name,
    values: details.map(f),
    plain,
  });
  return [
    row('model', uiText('模型'), (d) => modelDisplayName(d.run)),
    row('data', uiText('训练数据'), (d) =>
      typeof cfg(d).versionName === 'string' ? String(cfg(d).versionName) : uiText('当前数据'),
    ),
    row('base', uiText('起点'), (d) =>
      typeof cfg(d).baseRunName === 'string'
        ? uiText('接着 {name}', { name: cfg(d).baseRunName })
        : uiText('预训练权重'),
    ),
    row('aug', uiText('数据增强'), (d) => augText(cfg(d))),
    row('images', uiText('图片（训练 / 验证）'), (d) => {
      const im = images(d);
      return im ? `${shown(im.train)} / ${shown(im.val)}` : '—';
    }),
    row('anns', uiText('标注数'), (d) => shown(images(d)?.anns ?? images(d)?.boxes)),
    row('epochs', uiText('轮数'), (d) => epochsText(d.run, d.metrics.length) || '—'),
    row('size', uiText('输入尺寸'), (d) => shown(cfg(d).imgSize)),
    row('batch', uiText('批大小'), (d) => shown(cfg(d).batch)),
    row('lr', uiText('学习率'), (d) => shown(cfg(d).lr)),
    row('best', uiText('最好的{metric}', { metric: first }), (d) =>
      d.run.bestMap50 == null
        ? '—'
        : task === 'classify'
          ? `${(d.run.bestMap50 * 100).toFixed(1)}%`
          : d.run.bestMap50.toFixed(3),
    ),
    row('bestm', uiText('对应的{metric}', { metric: second }), (d) => {
      const v = bestCompanion(d.metrics);
      return v == null ? '—' : v.toFixed(3);
    }),
    row('time', uiText('用时'), (d) => formatElapsed(num(d.metrics[d.metrics.length - 1]?.time)), true),
    row('at', uiText('时间'), (d) => formatTime(d.run.createdAt), true),
  ];
}

interface ClassRow {
  name: string;
  values: (number | null)[];
}

function perClass(evalResult: Record<string, unknown> | null): Map<string, number | null> {
  const out = new Map<string, number | null>();
  if (!evalResult) return out;
  const splits = (evalResult.splits ?? evalResult) as Record<string, unknown>;
  const split = (splits.val ?? Object.values(splits).find((s) => s && typeof s === 'object')) as
    Record<string, unknown> | undefined;
  const list = (split?.perClass ?? []) as Record<string, unknown>[];
  for (const c of Array.isArray(list) ? list : []) if (typeof c.name === 'string') out.set(c.name, num(c.ap50));
  return out;
}

export function classRows(details: RunDetail[]): ClassRow[] {
  const names: string[] = [];
  for (const d of details) {
    const classes = d.eval?.classes;
    if (Array.isArray(classes)) for (const c of classes) if (typeof c === 'string' && !names.includes(c)) names.push(c);
  }
  const maps = details.map((d) => perClass(d.eval));
  return names.map((name) => ({ name, values: maps.map((m) => m.get(name) ?? null) }));
}

interface Props {
  runs: RunRecord[];
  task: string;
  open: boolean;
  onClose: () => void;
}

export default function RunCompareDialog({ runs, task, open, onClose }: Props) {
  const { message } = AntApp.useApp();
  const [details, setDetails] = useState<RunDetail[] | null>(null);
  const ids = runs.map((r) => r.id).join(',');
  useEffect(() => {
    if (!open || !runs.length) return;
    let live = true;
    setDetails(null);
    Promise.all(runs.map((r) => api.runDetail(r.id))).then(
      (d) => live && setDetails(d),
      (e) => live && message.error(errorText(e)),
    );
    return () => {
      live = false;
    };
    // the set of compared runs decides; the array identity does not
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, ids]);

  const [first] = metricNames(task);
  let body: ReactNode = (
    <div style={{ textAlign: 'center', padding: 48 }}>
      <Spin />
    </div>
  );
  if (details) {
    const rows = settingRows(details, task);
    const classes = classRows(details);
    const xMax = Math.max(
      1,
      ...details.map((d) =>
        typeof d.run.config?.epochs === 'number' ? (d.run.config.epochs as number) : d.metrics.length,
      ),
    );
    const series = (key: string) =>
      details.map((d, i) => ({ name: d.run.name, color: runColor(i), values: d.metrics.map((m) => num(m[key])) }));
    const runCols = details.map((d, i) => ({
      key: `r${i}`,
      title: <span style={{ color: runColor(i) }}>{d.run.name}</span>,
    }));
    body = (
      <div className="run-compare">
        <div className="row compare-legend">
          {details.map((d, i) => (
            <span key={d.run.id} className="row">
              <span
                style={{ width: 12, height: 12, borderRadius: 3, background: runColor(i), display: 'inline-block' }}
              />
              {d.run.name}
            </span>
          ))}
        </div>
        <Table<SettingRow>
          size="small"
          pagination={false}
          rowKey="key"
          dataSource={rows}
          columns={[
            { key: 'name', width: 150, render: (_: unknown, r: SettingRow) => r.name },
            ...runCols.map((c, i) => ({
              ...c,
              render: (_: unknown, r: SettingRow) => {
                const differs = !r.plain && new Set(r.values).size > 1;
                return <span style={{ fontWeight: differs ? 600 : undefined }}>{r.values[i]}</span>;
              },
            })),
          ]}
        />
        <div className="dim" style={{ fontSize: 12 }}>
          {uiText('加粗的是这几次训练不一样的地方。')}
        </div>
        <div className="cards" style={{ gridTemplateColumns: '1fr 1fr' }}>
          <div className="card">
            <div>{uiText('验证集 {metric}', { metric: first })}</div>
            <LineChart series={series('map50')} xMax={xMax} yMin={0} yMax={1} format={(v) => v.toFixed(2)} />
          </div>
          <div className="card">
            <div>{uiText('训练损失 loss')}</div>
            <LineChart series={series('loss')} xMax={xMax} yMin={0} />
          </div>
        </div>
        <div>
          {uiText('各类别（验证集 {metric}，每行最好的标绿）', { metric: task === 'classify' ? 'F1' : 'AP50' })}
        </div>
        {classes.length ? (
          <Table<ClassRow>
            size="small"
            pagination={false}
            rowKey="name"
            dataSource={classes}
            columns={[
              { key: 'name', title: uiText('类别'), width: 150, render: (_: unknown, r: ClassRow) => r.name },
              ...runCols.map((c, i) => ({
                ...c,
                render: (_: unknown, r: ClassRow) => {
                  const best = Math.max(...r.values.map((v) => v ?? -1));
                  const v = r.values[i];
                  const good = v != null && v === best && details.length > 1;
                  return (
                    <span style={good ? { color: 'var(--good, #2fb67c)', fontWeight: 600 } : undefined}>
                      {v == null ? '—' : v.toFixed(3)}
                    </span>
                  );
                },
              })),
            ]}
          />
        ) : (
          <Empty description={uiText('这几次训练还没有评估结果')} />
        )}
      </div>
    );
  }
  return (
    <Modal
      open={open}
      title={uiText('训练对比（{n} 次）', { n: runs.length })}
      width={1000}
      footer={null}
      destroyOnHidden
      onCancel={onClose}
    >
      {body}
    </Modal>
  );
}
