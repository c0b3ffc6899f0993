import { useEffect, useState } from 'react';
import { Alert, App as AntApp, Checkbox, InputNumber, Modal, Progress, Select } from 'antd';
import { api } from '../api';
import { uiText } from '../i18n';
import { errorText, listenDesktop, type Unlisten } from '../transport';
import type { AiModel, PullResult } from '../types';
import {
  DEFAULT_PULL,
  PULL_DAYS,
  progressPercent,
  pullModels,
  pullOptions,
  pullSummary,
  type PullForm,
} from '../pages/platformRules';
import LongSelect from '../LongSelect';

interface Props {
  open: boolean;
  onClose: () => void;
  onDone: () => void;
}

export default function AlarmPullDialog({ open, onClose, onDone }: Props) {
  const { message, modal } = AntApp.useApp();
  const [form, setForm] = useState<PullForm>(DEFAULT_PULL);
  const [models, setModels] = useState<AiModel[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [pulling, setPulling] = useState(false);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [line, setLine] = useState('');

  useEffect(() => {
    if (!open || models) return;
    let alive = true;
    api.aiModels().then(
      (list) => {
        if (!alive) return;
        setModels(pullModels(list));
        setLoadError(null);
      },
      (e) => alive && setLoadError(errorText(e)),
    );
    return () => {
      alive = false;
    };
  }, [open, models]);

  const pull = async () => {
    setPulling(true);
    setLine('');
    setProgress({ done: 0, total: 0 });
    const offs: Unlisten[] = [];
    try {
      offs.push(
        await listenDesktop<{ done: number; total: number }>('vistary-progress', (e) => setProgress(e.payload)),
      );
      offs.push(await listenDesktop<string>('vistary-log', (e) => setLine(String(e.payload ?? ''))));
      const withBoxes = form.withBoxes;
      const r: PullResult = await api.vyPullAlarms(pullOptions(form));
      onClose();
      onDone();
      const s = pullSummary(r, withBoxes);
      modal.success({
        title: uiText('告警图片已拉回'),
        content: (
          <div data-testid="pull-summary">
            <div>{s.counts}</div>
            {s.boxes && <div>{s.boxes}</div>}
            <div className="dim" style={{ fontSize: 12 }}>
              {s.folder}
            </div>
          </div>
        ),
      });
    } catch (e) {
      message.error(errorText(e));
    } finally {
      for (const off of offs) off();
      setPulling(false);
      setProgress(null);
    }
  };

  return (
    <Modal
      open={open}
      width={520}
      title={uiText('从澄眺 AI 拉取告警图片')}
      okText={uiText('开始拉取')}
      cancelText={uiText('取消')}
      onOk={() => void pull()}
      onCancel={() => {
        if (!pulling) onClose();
      }}
      closable={!pulling}
      maskClosable={!pulling}
      confirmLoading={pulling}
      okButtonProps={{ disabled: loadError !== null, ...{ 'data-action': 'pull-start' } }}
      cancelButtonProps={{ disabled: pulling }}
      destroyOnHidden
    >
      <div className="muted" style={{ marginBottom: 12 }}>
        {uiText(
          '把澄眺平台上的告警截图拉回来标注、再训练。现场的误报、漏报正是最值得补的数据。平台的告警图片保留 7 天，记得定期拉；只有配置了推送通道的账号才会产生告警记录。',
        )}
      </div>
      {loadError !== null ? (
        <Alert type="warning" showIcon message={loadError} data-testid="pull-load-error" />
      ) : (
        <>
          <div className="row" style={{ gap: 8, flexWrap: 'wrap', marginBottom: 8 }}>
            <Select
              style={{ width: 140 }}
              value={form.days}
              options={PULL_DAYS.map((n) => ({ value: n, label: uiText('最近 {n} 天', { n }) }))}
              onChange={(days) => setForm((f) => ({ ...f, days }))}
              data-field="pull-days"
            />
            <LongSelect
              style={{ width: 220 }}
              value={form.model}
              loading={models === null}
              options={[
                { value: '', label: uiText('全部模型') },
                ...(models ?? []).map((m) => ({ value: m.code, label: m.name })),
              ]}
              onChange={(model) => setForm((f) => ({ ...f, model }))}
              data-field="pull-model"
            />
            <span className="row" style={{ gap: 4 }}>
              {uiText('最多')}
              <InputNumber
                style={{ width: 170 }}
                min={1}
                max={5000}
                value={form.max}
                onChange={(v) => setForm((f) => ({ ...f, max: typeof v === 'number' ? v : null }))}
                data-field="pull-max"
              />
              {uiText('张')}
            </span>
          </div>
          <Checkbox
            checked={form.withBoxes}
            onChange={(e) => setForm((f) => ({ ...f, withBoxes: e.target.checked }))}
            data-field="pull-boxes"
          >
            {uiText('平台识别出的框作为预标注（按类别名对应项目里的类别，没有的会新建）')}
          </Checkbox>
        </>
      )}
      {pulling && (
        <div style={{ marginTop: 12 }} data-field="pull-progress">
          <Progress size="small" percent={progressPercent(progress)} />
          {line && (
            <div className="dim" style={{ fontSize: 12 }}>
              {line}
            </div>
          )}
        </div>
      )}
    </Modal>
  );
}
