// The upload of a run's detection model to the 澄眺 platform, with the account's custom models.
// It sits at the bottom of the Deploy page's export panel, one per selected run.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Alert, App as AntApp, Button, Input, Space, Tag } from 'antd';
import { CloudUploadOutlined } from '@ant-design/icons';
import { api } from '../api';
import { uiText } from '../i18n';
import { appStore } from '../store';
import { errorText, listenDesktop, type Unlisten } from '../transport';
import type { PlatformModel, UploadResult } from '../types';
import { MODEL_STATUS, shownStatus, somethingPending } from './platformRules';

export const MODEL_POLL_MS = 5000;

interface Props {
  project: { name: string; task: string };
  run: { id: number; name: string };
}

function StatusTag({ status }: { status: string }) {
  const known = MODEL_STATUS[status];
  if (!known) return <Tag>{status}</Tag>;
  return <Tag color={known.color}>{uiText(known.text)}</Tag>;
}

export default function PlatformUploadPanel({ project, run }: Props) {
  const { message, modal } = AntApp.useApp();
  const detect = project.task === 'detect';
  const [name, setName] = useState(`${project.name} ${run.name}`);
  const [busy, setBusy] = useState(false);
  const [line, setLine] = useState('');
  const [result, setResult] = useState<UploadResult | null>(null);
  const [models, setModels] = useState<PlatformModel[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const load = useCallback(async () => {
    try {
      const list = await api.vyModels();
      if (!alive.current) return;
      setModels(list);
      setListError(null);
    } catch (e) {
      if (alive.current) setListError(errorText(e));
    }
  }, []);

  useEffect(() => {
    if (detect) void load();
  }, [detect, load]);

  const pending = somethingPending(result, models);
  useEffect(() => {
    if (!pending) return;
    const t = setInterval(() => void load(), MODEL_POLL_MS);
    return () => clearInterval(t);
  }, [pending, load]);

  const upload = async () => {
    setBusy(true);
    setResult(null);
    setLine('');
    let off: Unlisten | null = null;
    try {
      off = await listenDesktop<string>('vistary-log', (e) => setLine(String(e.payload ?? ''))).catch(() => null);
      const r = await api.vyUploadModel(run.id, name);
      if (!alive.current) return;
      setResult(r);
      void load();
    } catch (e) {
      message.error(errorText(e));
    } finally {
      off?.();
      if (alive.current) setBusy(false);
    }
  };

  const remove = (m: PlatformModel) => {
    modal.confirm({
      title: uiText('删除平台上的模型「{name}」？', { name: m.name }),
      content: uiText('平台上用这个模型的摄像头会停止识别。托管名额满了时，可以先删旧版本再上传新的。'),
      okText: uiText('删除'),
      okButtonProps: { danger: true },
      cancelText: uiText('取消'),
      onOk: async () => {
        try {
          await api.vyDeleteModel(String(m.id));
          await load();
        } catch (e) {
          message.error(errorText(e));
        }
      },
    });
  };

  const shown = shownStatus(result, models);
  const listed = result ? (models ?? []).find((m) => String(m.id) === String(result.id)) : undefined;

  return (
    <div className="card" data-card="platform-upload" style={{ marginTop: 16 }}>
      <div style={{ marginBottom: 8 }}>
        <b>{uiText('上传到澄眺 AI 平台')}</b>{' '}
        <span className="muted">
          · {uiText('用你在「设置 → 澄眺 AI」填的账号，上传后在平台上接摄像头、配告警，不用自己部署服务')}
        </span>
      </div>
      {!detect ? (
        <div className="dim">{uiText('澄眺平台目前只支持目标检测模型。')}</div>
      ) : (
        <>
          <Space.Compact style={{ maxWidth: 560, width: '100%' }}>
            <Input
              prefix={uiText('模型名')}
              value={name}
              onChange={(e) => setName(e.target.value)}
              data-field="upload-name"
            />
            <Button
              type="primary"
              icon={<CloudUploadOutlined />}
              loading={busy}
              onClick={() => void upload()}
              data-action="upload"
            >
              {uiText('上传')}
            </Button>
          </Space.Compact>
          {busy && line && (
            <div className="dim" style={{ fontSize: 12 }} data-field="upload-log">
              {line}
            </div>
          )}
          {result && (
            <Alert
              style={{ marginTop: 10 }}
              showIcon
              data-testid="upload-result"
              data-status={shown}
              type={shown === 'failed' ? 'error' : shown === 'ready' ? 'success' : 'info'}
              message={
                <span>
                  {shown === 'failed'
                    ? uiText('平台校验没通过')
                    : shown === 'ready'
                      ? uiText('已上传，校验通过')
                      : uiText('已上传，平台正在校验（几秒到一分钟）…')}
                  {result.code && <span className="muted"> · {uiText('编码 {code}', { code: result.code })}</span>}
                </span>
              }
              description={
                <span>
                  {shown === 'failed'
                    ? listed?.message || result.message || uiText('请检查模型后重新上传')
                    : uiText(
                        '校验通过后，到澄眺 AI 控制台的「自定义模型」里点启用，就能在平台上接摄像头、配告警了。推荐阈值已经一起传上去。',
                      )}{' '}
                  <a href={result.consoleUrl} target="_blank" rel="noreferrer">
                    {uiText('打开控制台')}
                  </a>
                </span>
              }
            />
          )}
          <div style={{ marginTop: 12 }}>
            <div className="row" style={{ justifyContent: 'space-between' }}>
              <span className="muted">{uiText('平台上的自定义模型')}</span>
              <Button size="small" type="link" onClick={() => void load()} data-action="models-refresh">
                {uiText('刷新')}
              </Button>
            </div>
            {listError !== null ? (
              <div className="dim" style={{ fontSize: 12 }} data-field="models-error">
                {listError} ·{' '}
                <a onClick={() => appStore.getState().setPage('settings')} data-action="go-settings">
                  {uiText('去设置')}
                </a>
              </div>
            ) : models === null ? (
              <div className="dim">{uiText('读取中…')}</div>
            ) : models.length === 0 ? (
              <div className="dim">{uiText('还没有上传过模型')}</div>
            ) : (
              models.map((m) => (
                <div
                  key={String(m.id)}
                  className="row"
                  style={{ padding: 4, borderBottom: '1px solid var(--line)', gap: 8 }}
                  data-model={String(m.id)}
                >
                  <span>{m.name}</span>
                  <span className="dim" style={{ fontSize: 12 }}>
                    {m.code}
                  </span>
                  <StatusTag status={m.status} />
                  {m.enabled ? (
                    <Tag color="green">{uiText('已启用')}</Tag>
                  ) : m.status === 'ready' ? (
                    <Tag>{uiText('未启用')}</Tag>
                  ) : null}
                  {m.status === 'failed' && m.message && (
                    <span className="dim" style={{ fontSize: 12 }}>
                      {m.message}
                    </span>
                  )}
                  <Button size="small" type="link" danger style={{ marginLeft: 'auto' }} onClick={() => remove(m)}>
                    {uiText('删除')}
                  </Button>
                </div>
              ))
            )}
          </div>
        </>
      )}
    </div>
  );
}
