import { useEffect, useState } from 'react';
import { Button, Switch } from 'antd';
import { SyncOutlined } from '@ant-design/icons';
import { api } from '../api';
import UpdateDialog from '../dialogs/UpdateDialog';
import { uiText, uiTextNode } from '../i18n';
import { appVersion } from '../native';
import { prefs } from '../prefs';
import { errorText } from '../transport';
import type { UpdateInfo } from '../types';

// The settings page's about-and-updates card.
export default function UpdateCard() {
  const [checking, setChecking] = useState(false);
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [atStart, setAtStart] = useState(() => prefs.get('updateCheck', '1') === '1');
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    appVersion().then(
      (v) => {
        if (alive && typeof v === 'string' && v) setVersion(v);
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);

  const check = async () => {
    setChecking(true);
    setError(null);
    try {
      setInfo(await api.checkUpdate());
    } catch (e) {
      setError(errorText(e));
    } finally {
      setChecking(false);
    }
  };

  return (
    <div className="card" data-card="update" style={{ marginTop: 16 }}>
      <div style={{ fontSize: 15, fontWeight: 600, marginBottom: 8 }}>{uiText('关于与更新')}</div>
      {version ? (
        <div className="muted" style={{ marginBottom: 8 }} data-update="version">
          {uiText('当前是 v{version}。', { version })}
        </div>
      ) : null}
      <div style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'center', gap: 8 }}>
        <Button icon={<SyncOutlined />} loading={checking} onClick={check} data-update="check">
          {uiText('检查更新')}
        </Button>
        {info && !info.newer ? (
          <span className="dim">{uiText('当前 v{v}，已经是最新版', { v: info.current })}</span>
        ) : null}
        {info?.newer ? (
          <>
            <span data-update="newer">
              {uiTextNode(
                uiText('有新版本 {latest}（当前 v{current}）', { current: info.current }),
                'latest',
                <b>v{info.latest}</b>,
              )}
            </span>
            <Button type="primary" onClick={() => setDialogOpen(true)} data-update="now">
              {uiText('立即更新')}
            </Button>
            {info.url ? (
              <Button onClick={() => api.openUrl(info.url).catch(() => {})}>{uiText('去下载')}</Button>
            ) : null}
          </>
        ) : null}
        {error ? (
          <span style={{ color: 'var(--bad)' }} data-update="error">
            {error}
          </span>
        ) : null}
      </div>
      {info?.newer && info.notes ? (
        <div className="dim" style={{ marginTop: 8, whiteSpace: 'pre-wrap' }}>
          {info.notes}
        </div>
      ) : null}
      <div style={{ display: 'flex', alignItems: 'center', gap: 8, marginTop: 14 }}>
        <Switch
          checked={atStart}
          onChange={(on) => {
            prefs.set('updateCheck', on ? '1' : '0');
            setAtStart(on);
          }}
          data-update="at-start"
        />
        <span style={{ whiteSpace: 'nowrap' }}>{uiText('启动时自动检查更新')}</span>
        <span className="dim" style={{ fontSize: 12 }}>
          {uiText(
            '检查时只发送软件版本、系统类型和一个随机的匿名编号，用来统计大概有多少人在用，不含图片、项目和任何个人信息。关掉后就不会再发这个请求。',
          )}
        </span>
      </div>
      <UpdateDialog info={info} open={dialogOpen} onClose={() => setDialogOpen(false)} />
    </div>
  );
}
