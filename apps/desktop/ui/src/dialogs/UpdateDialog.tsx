import { useEffect, useRef, useState } from 'react';
import { Alert, Button, Modal, Progress } from 'antd';
import { api } from '../api';
import { uiText } from '../i18n';
import { errorText, listenDesktop, subscription } from '../transport';
import type { DownloadProgress, UpdateInfo } from '../types';
import { downloadPercent, downloadText } from './updateRules';

export interface UpdateDialogProps {
  info: UpdateInfo | null;
  open: boolean;
  onClose: () => void;
}

export default function UpdateDialog({ info, open, onClose }: UpdateDialogProps) {
  const [progress, setProgress] = useState<DownloadProgress>({ downloaded: 0, total: 0 });
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  // A verified package that no installer could take over: the user can still install it by hand.
  const [packagePath, setPackagePath] = useState<string | null>(null);
  // Why the package's folder did not open (no file manager), with where it is.
  const [revealError, setRevealError] = useState<string | null>(null);
  // A cancelled download falls back to nothing, whether or not the dialog is gone by then.
  const cancelled = useRef(false);

  useEffect(() => {
    if (!open || !info) return;
    cancelled.current = false;
    let alive = true;
    setProgress({ downloaded: 0, total: 0 });
    setError(null);
    setDone(false);
    setPackagePath(null);
    setRevealError(null);
    const offProgress = subscription(
      listenDesktop<DownloadProgress>('update-progress', ({ payload }) => {
        if (alive && payload) setProgress({ downloaded: payload.downloaded, total: payload.total });
      }),
    );
    const offPackage = subscription(
      listenDesktop<{ path: string }>('update-package', ({ payload }) => {
        if (alive && payload?.path) setPackagePath(payload.path);
      }),
    );
    (async () => {
      try {
        if ((await api.autoUpdate()) === true) {
          if (alive) setDone(true);
          return;
        }
      } catch {
        if (alive) setProgress({ downloaded: 0, total: 0 });
      }
      if (!alive || cancelled.current) return;
      if (!info.downloadUrl || !info.sha256) {
        setError(uiText('自动更新没成功，请到官网下载新版安装包，直接覆盖安装即可'));
        return;
      }
      try {
        await api.installUpdate(info.downloadUrl, info.sha256);
        if (alive) setDone(true);
      } catch (e) {
        if (alive) setError(errorText(e));
      }
    })();
    return () => {
      alive = false;
      offProgress();
      offPackage();
    };
  }, [open, info]);

  const failed = error != null;
  // Once the whole package is in, what remains is the install, which is not broken off.
  const downloading = !failed && !done && !(progress.total > 0 && progress.downloaded >= progress.total);
  const cancel = () => {
    cancelled.current = true;
    api.cancelUpdate().catch(() => {});
    onClose();
  };
  const footer = failed ? (
    <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8 }}>
      {packagePath ? (
        <Button onClick={() => api.revealPath(packagePath).catch((e) => setRevealError(errorText(e)))}>
          {uiText('打开所在文件夹')}
        </Button>
      ) : null}
      {info?.url ? <Button onClick={() => api.openUrl(info.url).catch(() => {})}>{uiText('去官网下载')}</Button> : null}
      <Button type="primary" onClick={onClose}>
        {uiText('关闭')}
      </Button>
    </div>
  ) : downloading ? (
    <div style={{ display: 'flex', justifyContent: 'flex-end' }}>
      <Button onClick={cancel}>{uiText('取消')}</Button>
    </div>
  ) : null;

  let body;
  if (failed) {
    body = (
      <>
        <Alert type="error" showIcon message={uiText('更新失败')} description={error} />
        {revealError ? (
          <Alert type="warning" style={{ marginTop: 8 }} message={revealError} data-update="reveal-error" />
        ) : null}
      </>
    );
  } else if (done) {
    const mac = typeof navigator !== 'undefined' && navigator.userAgent.includes('Mac');
    body = (
      <Alert
        type="success"
        showIcon
        message={uiText('新版本已下载，正在安装')}
        description={
          mac
            ? uiText('在打开的窗口里把 Tagloom 拖进「应用程序」，选择替换即可。')
            : uiText('按安装程序的提示完成安装，项目和数据都会保留。')
        }
      />
    );
  } else {
    body = (
      <div data-update="working">
        <div style={{ marginBottom: 8 }}>{downloadText(progress)}</div>
        <Progress percent={downloadPercent(progress)} status="active" />
        <div className="dim" style={{ fontSize: 12, marginTop: 8 }}>
          {uiText(
            '下载完成后会核对安装包并自动安装，装好后软件会自己重新打开，项目和数据都会保留。正在训练的任务请先等它结束。',
          )}
        </div>
      </div>
    );
  }

  return (
    <Modal
      open={open}
      title={info ? uiText('更新到 v{version}', { version: info.latest }) : uiText('更新')}
      maskClosable={false}
      closable={failed}
      keyboard={failed}
      onCancel={failed ? onClose : undefined}
      footer={footer}
      destroyOnHidden
    >
      {body}
    </Modal>
  );
}
