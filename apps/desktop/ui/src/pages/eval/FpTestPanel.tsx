import { useEffect, useState } from 'react';
import { App as AntApp, Button, Empty, Input, InputNumber, Progress, Space } from 'antd';
import { FolderOpenOutlined } from '@ant-design/icons';
import { api } from '../../api';
import { listText, uiText } from '../../i18n';
import { openDialog } from '../../native';
import { prefs } from '../../prefs';
import { appStore } from '../../store';
import { errorText, listenDesktop, type Unlisten } from '../../transport';
import { fixed } from './evalRules';
import type { FpSummary, RunRecord } from '../../types';
import {
  alarmClock,
  appendAlarm,
  fpConfig,
  fpPercent,
  isStream,
  negativePaths,
  perClassText,
  perHourBad,
  readFpEvent,
  storableSource,
  type FpAlarm,
  type FpProgress,
} from './fpRules';

const VIDEO_EXTENSIONS = ['mp4', 'mov', 'mkv', 'avi', 'webm', 'flv', 'ts', 'm4v', 'wmv'];

export interface FpTestPanelProps {
  run: RunRecord;
  defaultConf: number;
}

export default function FpTestPanel({ run, defaultConf }: FpTestPanelProps) {
  const { message, modal } = AntApp.useApp();
  const [source, setSource] = useState(() => prefs.get('fpSource', ''));
  const [conf, setConf] = useState(defaultConf);
  const [fps, setFps] = useState(2);
  const [consecutive, setConsecutive] = useState(1);
  const [minutes, setMinutes] = useState(10);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<FpProgress | null>(null);
  const [alarms, setAlarms] = useState<FpAlarm[]>([]);
  const [result, setResult] = useState<FpSummary | null>(null);

  useEffect(() => {
    setConf(defaultConf);
  }, [defaultConf, run.id]);

  const stream = isStream(source.trim());

  const pick = async () => {
    try {
      const picked = await openDialog({
        title: uiText('选择没有目标的视频'),
        multiple: false,
        filters: [{ name: uiText('视频'), extensions: VIDEO_EXTENSIONS }],
      });
      const one = Array.isArray(picked) ? picked[0] : picked;
      if (one) setSource(one);
    } catch (e) {
      message.error(errorText(e));
    }
  };

  const start = async () => {
    const trimmed = source.trim();
    if (!trimmed) return;
    prefs.set('fpSource', storableSource(trimmed));
    setRunning(true);
    setAlarms([]);
    setResult(null);
    setProgress(null);
    let off: Unlisten | null = null;
    try {
      off = await listenDesktop('fptest', ({ payload }) => {
        const ev = readFpEvent(payload);
        if (ev?.type === 'progress') setProgress(ev.progress);
        else if (ev?.type === 'alarm') setAlarms((l) => appendAlarm(l, ev.alarm));
      }).catch(() => null);
      const r = await api.fpTest(fpConfig(run.id, { source: trimmed, conf, fps, consecutive, minutes }));
      setResult(r ?? null);
    } catch (e) {
      message.error(errorText(e));
    } finally {
      off?.();
      setRunning(false);
    }
  };

  const stop = () => api.stopFpTest().catch((e) => message.error(errorText(e)));

  const paths = negativePaths(alarms);
  const addNegatives = () =>
    modal.confirm({
      title: uiText('把 {n} 张误报帧加进数据集？', { n: paths.length }),
      content: uiText(
        '会作为「已审核、没有目标」的负样本加入，下次训练时模型会学着不在这类画面上报警。如果其中有真的目标，加入后到标注页补上标注。',
      ),
      okText: uiText('加入'),
      cancelText: uiText('取消'),
      onOk: async () => {
        try {
          const n = await api.importNegatives(paths);
          message.success(uiText('已加入 {n} 张负样本', { n }));
          appStore
            .getState()
            .refreshStats()
            .catch(() => undefined);
        } catch (e) {
          message.error(errorText(e));
        }
      },
    });

  const byClass = perClassText(result?.perClass);

  return (
    <div className="card fp-panel" style={{ marginTop: 12 }} data-testid="fp-panel">
      <div>
        <b>{uiText('误报测试')}</b>{' '}
        <span className="dim">
          · {uiText('用一段不该报警的视频（没有目标，或只有容易认错的东西）测模型会误报几次')}
        </span>
      </div>
      <Space.Compact block style={{ margin: '8px 0' }}>
        <Input
          value={source}
          disabled={running}
          placeholder={uiText('选择视频文件，或填 rtsp:// / http(s):// 地址')}
          onChange={(e) => setSource(e.target.value)}
          data-testid="fp-source"
        />
        <Button icon={<FolderOpenOutlined />} disabled={running} onClick={pick} aria-label="pick-video" />
      </Space.Compact>
      <div className="row" style={{ fontSize: 13, flexWrap: 'wrap' }}>
        <span>
          {uiText('阈值')}{' '}
          <InputNumber
            size="small"
            style={{ width: 80 }}
            min={0.05}
            max={0.95}
            step={0.05}
            value={conf}
            disabled={running}
            onChange={(v) => setConf(v == null ? 0.5 : Number(v))}
            data-testid="fp-conf"
          />
        </span>
        <span>
          {uiText('每秒检测')}{' '}
          <InputNumber
            size="small"
            style={{ width: 80 }}
            min={0.2}
            max={15}
            step={1}
            value={fps}
            disabled={running}
            onChange={(v) => setFps(v == null ? 2 : Number(v))}
          />{' '}
          {uiText('帧')}
        </span>
        <span>
          {uiText('连续')}{' '}
          <InputNumber
            size="small"
            style={{ width: 80 }}
            min={1}
            max={20}
            value={consecutive}
            disabled={running}
            onChange={(v) => setConsecutive(v == null ? 1 : Number(v))}
          />{' '}
          {uiText('次检出算一次报警')}
        </span>
        {stream && (
          <span data-testid="fp-minutes">
            {uiText('测')}{' '}
            <InputNumber
              size="small"
              style={{ width: 80 }}
              min={1}
              max={1440}
              value={minutes}
              disabled={running}
              onChange={(v) => setMinutes(v == null ? 10 : Number(v))}
            />{' '}
            {uiText('分钟')}
          </span>
        )}
        {running ? (
          <Button size="small" danger onClick={stop} data-testid="fp-stop">
            {uiText('提前结束')}
          </Button>
        ) : (
          <Button size="small" type="primary" disabled={!source.trim()} onClick={start} data-testid="fp-start">
            {uiText('开始测试')}
          </Button>
        )}
      </div>
      {running && progress && (
        <div data-testid="fp-progress">
          <Progress size="small" percent={fpPercent(progress)} status="active" />
          <div className="dim" style={{ fontSize: 12 }}>
            {uiText('已测 {s} 秒 · 报警 {n} 次', { s: Math.round(progress.seconds), n: progress.alarms })}
          </div>
        </div>
      )}
      {result && (
        <div className="cards" style={{ gridTemplateColumns: 'repeat(4, 1fr)' }} data-testid="fp-result">
          <div className="card">
            <div className="muted">{uiText('测了')}</div>
            <div className="kpi">{uiText('{n} 分钟', { n: Math.round((result.seconds ?? 0) / 60) })}</div>
          </div>
          <div className="card">
            <div className="muted">{uiText('报警')}</div>
            <div className="kpi">{uiText('{n} 次', { n: result.alarms ?? 0 })}</div>
          </div>
          <div className="card">
            <div className="muted">{uiText('折合每小时')}</div>
            <div
              className="kpi"
              data-testid="fp-per-hour"
              style={perHourBad(result.perHour) ? { color: 'var(--bad)' } : undefined}
            >
              {fixed(result.perHour, 1)}
            </div>
          </div>
          <div className="card">
            <div className="muted">{uiText('按类别')}</div>
            <div data-testid="fp-per-class">{byClass || uiText('没有误报')}</div>
          </div>
        </div>
      )}
      {alarms.length > 0 && (
        <>
          <div className="row" style={{ justifyContent: 'space-between', marginTop: 8 }}>
            <span className="dim" style={{ fontSize: 12 }}>
              {uiText('误报的画面（红框是模型报的）')}
            </span>
            {!running && (
              <Button size="small" disabled={paths.length === 0} onClick={addNegatives} data-testid="fp-negatives">
                {uiText('把这些帧加进数据集当负样本')}
              </Button>
            )}
          </div>
          <div className="thumbs" data-testid="fp-alarms">
            {alarms.map((a, i) => (
              <div key={i} className="thumb" title={uiText('{s} 秒：{labels}', { s: a.t, labels: listText(a.labels) })}>
                <img src={`data:image/jpeg;base64,${a.preview}`} draggable={false} alt="" />
                <div className="nm">
                  {alarmClock(a.t)} {listText(a.labels)}
                </div>
              </div>
            ))}
          </div>
        </>
      )}
      {!running && result && alarms.length === 0 && <Empty description={uiText('没有误报')} />}
    </div>
  );
}
