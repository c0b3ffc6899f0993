import { useCallback, useEffect, useRef, useState } from 'react';
import { Alert, App as AntApp, Button, Descriptions, Input, Progress, Radio, Select, Space, Spin, Tag } from 'antd';
import {
  CheckCircleOutlined,
  DownloadOutlined,
  FolderOpenOutlined,
  ReloadOutlined,
  ThunderboltOutlined,
} from '@ant-design/icons';
import { api } from '../api';
import { reopenAfterReload } from '../store';
import { LANGUAGES, detectLanguage, languageChoice, languageInfo, setLanguageChoice, uiText } from '../i18n';
import { openDialog, pickFolder } from '../native';
import PlatformCard from './PlatformCard';
import { setThemeChoice, themeChoice, type ThemeChoice } from '../theme';
import { errorText, listenDesktop, type Unlisten } from '../transport';
import type { EnvProgress, EnvStatus, Settings, SpeedTestResult } from '../types';
import {
  appendLog,
  buildOptions,
  chosenBuild,
  defaultEnvRoot,
  formatSize,
  formatSpeed,
  mirrorOf,
  remainingText,
  storedText,
  withPatch,
} from './settingsRules';
import UpdateCard from './UpdateCard';
import { useTypingGuard } from '../typingGuard';

const EMPTY_SETTINGS: Settings = {
  python: null,
  uv: null,
  mirror: null,
  envRoot: null,
  ffmpeg: null,
  aiUrl: null,
  aiKey: null,
};

// The language and theme apply through a reload, which comes back to this page.
function reloadPage(): void {
  reopenAfterReload('settings');
  window.location.reload();
}

interface CardProps {
  status: EnvStatus | null;
  checking: boolean;
  installing: boolean;
  setInstalling: (on: boolean) => void;
  refresh: (check: boolean) => Promise<void>;
  save: (patch: Partial<Settings>) => Promise<void>;
  envRoot: string;
  setEnvRoot: (text: string) => void;
  chosen: string | null;
  setChosen: (v: string) => void;
}

function PytorchLine({ info }: { info: Record<string, unknown> }) {
  if (info.torch !== undefined) {
    let how: string;
    if (info.cuda === true) how = uiText('显卡可用（{device}）', { device: String(info.device ?? '') });
    else if (info.mps === true) how = uiText('Apple 芯片 MPS 加速可用');
    else how = 'CPU';
    return (
      <span>
        {String(info.torch)} · {how}
      </span>
    );
  }
  return (
    <span style={{ color: 'var(--bad)' }}>{info.error !== undefined ? String(info.error) : uiText('未安装')}</span>
  );
}

function EnvCard(p: CardProps) {
  const { message, modal } = AntApp.useApp();
  const [lines, setLines] = useState<string[]>([]);
  const [progress, setProgress] = useState<EnvProgress | null>(null);
  const logRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let alive = true;
    const unlisten: Unlisten[] = [];
    void (async () => {
      const subs = [
        listenDesktop<string>('env-log', (e) => {
          setLines((old) => appendLog(old, String(e.payload ?? '')));
          requestAnimationFrame(() => {
            const box = logRef.current;
            if (box) box.scrollTop = box.scrollHeight;
          });
        }),
        listenDesktop<EnvProgress>('env-progress', (e) => setProgress(e.payload)),
      ];
      for (const s of subs) {
        try {
          const u = await s;
          if (alive) unlisten.push(u);
          else u();
        } catch {
          // no shell events here
        }
      }
    })();
    return () => {
      alive = false;
      for (const u of unlisten) u();
    };
  }, []);

  const status = p.status;
  const install = async () => {
    const variant = chosenBuild(p.chosen, status);
    p.setInstalling(true);
    setLines([]);
    setProgress(null);
    try {
      await api.envInstall(variant);
      message.success(uiText('训练环境安装完成'));
    } catch (e) {
      modal.error({
        width: 640,
        title: uiText('安装没有完成'),
        content: <pre style={{ fontSize: 12, whiteSpace: 'pre-wrap', margin: 0 }}>{errorText(e)}</pre>,
      });
    }
    p.setInstalling(false);
    setProgress(null);
    await p.refresh(true);
  };

  const typing = useTypingGuard();
  const root = useRef(p.envRoot);
  root.current = p.envRoot;

  const pickRoot = async () => {
    const dir = await pickFolder(uiText('选择训练环境安装位置（建议空间大的盘）'));
    if (dir) p.setEnvRoot(dir);
  };

  const gpuText = () => {
    if (!status) return '';
    if (status.gpu) {
      const g = status.gpu;
      return uiText('{name} · {mem} GB · 驱动 {driver} · 支持 CUDA {cuda}', {
        name: g.name,
        mem: (g.vramMb / 1024).toFixed(0),
        driver: g.driver,
        cuda: g.cuda,
      });
    }
    if (status.variant === 'mps') return uiText('Mac：Apple 芯片用 MPS 加速训练（Intel 芯片的 Mac 只能用 CPU）');
    return uiText('没有检测到 NVIDIA 显卡，只能用 CPU 训练（会慢很多）');
  };

  return (
    <div className="card" data-card="env" style={{ marginBottom: 16 }}>
      <div className="row" style={{ justifyContent: 'space-between', marginBottom: 12 }}>
        <div style={{ fontSize: 15, fontWeight: 600 }}>
          {uiText('训练环境')}{' '}
          {status &&
            (status.ready ? (
              <Tag color="green" icon={<CheckCircleOutlined />} data-tag="ready">
                {uiText('就绪')}
              </Tag>
            ) : (
              <Tag color="orange" data-tag="ready">
                {uiText('未就绪')}
              </Tag>
            ))}
        </div>
        <Button size="small" icon={<ReloadOutlined />} loading={p.checking} onClick={() => void p.refresh(true)}>
          {uiText('重新检查')}
        </Button>
      </div>
      {!status ? (
        <Spin />
      ) : (
        <>
          <Descriptions column={1} size="small" bordered styles={{ label: { width: 140 } }}>
            <Descriptions.Item label={uiText('显卡')}>{gpuText()}</Descriptions.Item>
            <Descriptions.Item label="Python">
              {status.python ?? <span className="dim">{uiText('未安装')}</span>}
            </Descriptions.Item>
            {status.info && (
              <Descriptions.Item label="PyTorch">
                <PytorchLine info={status.info} />
              </Descriptions.Item>
            )}
            {status.error && (
              <Descriptions.Item label={uiText('问题')}>
                <span style={{ color: 'var(--bad)', whiteSpace: 'pre-wrap' }} data-field="problem">
                  {status.error}
                </span>
              </Descriptions.Item>
            )}
          </Descriptions>
          {status.managed && (
            <div style={{ marginTop: 16 }}>
              <div className="row" style={{ marginBottom: 8 }}>
                <span>{uiText('PyTorch 版本')}</span>
                <Select
                  style={{ width: 440 }}
                  value={p.chosen ?? status.variant}
                  options={buildOptions(status.variant ?? 'cpu')}
                  onChange={(v) => p.setChosen(v)}
                  data-field="build"
                />
                <Button
                  type="primary"
                  icon={<DownloadOutlined />}
                  loading={p.installing}
                  onClick={() => void install()}
                >
                  {uiText(status.ready ? '重新安装' : '一键安装')}
                </Button>
              </div>
              <div className="dim" style={{ fontSize: 12 }}>
                {uiText('GPU 版约 3GB，只需要一次。会自动下载 uv、Python 3.11、PyTorch。')}
              </div>
              <div className="row" style={{ flexWrap: 'nowrap', gap: 8, marginTop: 8 }}>
                <span style={{ whiteSpace: 'nowrap' }}>{uiText('安装位置')}</span>
                <Input
                  size="small"
                  value={p.envRoot}
                  placeholder={uiText('默认：本机数据目录 {dir}', { dir: defaultEnvRoot(status) })}
                  onChange={(e) => p.setEnvRoot(e.target.value)}
                  data-field="envRoot"
                />
                <Button size="small" icon={<FolderOpenOutlined />} onClick={() => void pickRoot()} />
                <Button
                  size="small"
                  disabled={storedText(p.envRoot) === storedText(status.settings?.envRoot ?? '')}
                  {...typing.button}
                  onClick={() => void typing.settled().then(() => p.save({ envRoot: storedText(root.current) }))}
                  data-action="save-root"
                >
                  {uiText('保存')}
                </Button>
              </div>
              <div className="dim" style={{ fontSize: 12, marginTop: 4 }}>
                {uiText('当前：{dir}。改位置后需要重新安装。', { dir: status.envDir })}
              </div>
            </div>
          )}
          {p.installing && progress && progress.total > 0 && (
            <div style={{ marginTop: 12 }} data-field="progress">
              <Progress percent={Math.floor((progress.downloaded / progress.total) * 100)} status="active" />
              <div className="dim" style={{ fontSize: 12 }}>
                {progress.file} · {formatSize(progress.downloaded)} / {formatSize(progress.total)} ·{' '}
                {formatSpeed(progress.speed)}
                {remainingText(progress.downloaded, progress.total, progress.speed)}
              </div>
            </div>
          )}
          {(p.installing || lines.length > 0) && (
            <div className="logbox" ref={logRef} style={{ height: 220, marginTop: 12 }} data-field="log">
              {lines.join('\n')}
            </div>
          )}
        </>
      )}
    </div>
  );
}

function SourceCard(p: CardProps) {
  const { message } = AntApp.useApp();
  const [result, setResult] = useState<SpeedTestResult | null>(null);
  const [measuring, setMeasuring] = useState(false);
  const mirror = mirrorOf(p.status);

  const measure = async () => {
    const variant = chosenBuild(p.chosen, p.status);
    setMeasuring(true);
    setResult(null);
    try {
      const r = await api.speedTest(variant);
      setResult(r);
      if (r.recommend !== mirror) await p.save({ mirror: r.recommend });
      message.success(
        uiText('推荐使用{src}，已自动选择', { src: uiText(r.recommend === 'china' ? '国内镜像' : '官方源') }),
      );
    } catch (e) {
      message.error(errorText(e));
    }
    setMeasuring(false);
  };

  const speedTag = (source: 'china' | 'official') => {
    if (!result) return null;
    const v = result[source];
    if (v === null || v === undefined) return <Tag style={{ marginLeft: 8 }}>{uiText('连不上')}</Tag>;
    const best = result.recommend === source;
    return (
      <Tag style={{ marginLeft: 8 }} color={best ? 'green' : undefined} data-speed={source}>
        {v.toFixed(1)} MB/s{best ? ' · ' + uiText('更快') : ''}
      </Tag>
    );
  };

  return (
    <div className="card" data-card="source" style={{ marginBottom: 16 }}>
      <div className="row" style={{ justifyContent: 'space-between', marginBottom: 12 }}>
        <div style={{ fontSize: 15, fontWeight: 600 }}>{uiText('下载源')}</div>
        <Button size="small" icon={<ThunderboltOutlined />} loading={measuring} onClick={() => void measure()}>
          {uiText('测速并推荐')}
        </Button>
      </div>
      <Radio.Group value={mirror} onChange={(e) => void p.save({ mirror: e.target.value })}>
        <Space direction="vertical">
          <Radio value="china">
            {uiText('国内镜像（阿里云、清华、npmmirror，推荐国内使用）')}
            {speedTag('china')}
          </Radio>
          <Radio value="official">
            {uiText('官方源（PyPI、download.pytorch.org）')}
            {speedTag('official')}
          </Radio>
        </Space>
      </Radio.Group>
      <div className="dim" style={{ fontSize: 12, marginTop: 8 }}>
        {uiText(
          '测速会从两个下载源各下载几 MB，自动选更快的那个；智能选取和文本提示用的模型也从国内镜像（hf-mirror.com）下载',
        )}
      </div>
    </div>
  );
}

function PythonCard({
  status,
  python,
  setPython,
  save,
}: {
  status: EnvStatus | null;
  python: string;
  setPython: (t: string) => void;
  save: (patch: Partial<Settings>) => Promise<void>;
}) {
  const typing = useTypingGuard();
  // The text as last drawn, read once the keys have stopped: the click's own copy may be older.
  const latest = useRef(python);
  latest.current = python;
  const pick = async () => {
    // No filter: Linux interpreters have no extension, and "python3.11" has one that is not ".exe".
    const picked = await openDialog({ title: uiText('选择 Python 程序') });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (path) setPython(path);
  };
  return (
    <div className="card" data-card="python">
      <div style={{ fontSize: 15, fontWeight: 600, marginBottom: 8 }}>{uiText('使用已有的 Python 环境（高级）')}</div>
      <div className="muted" style={{ marginBottom: 8 }}>
        {uiText(
          '已经有装好 PyTorch 的环境可以直接指定，就不用再下载。需要 torch、torchvision、numpy、pillow，导出 ONNX 还需要 onnx。',
        )}
      </div>
      <Space.Compact style={{ width: '100%' }}>
        <Input
          value={python}
          placeholder={uiText('例如 /usr/bin/python3 或虚拟环境里的 bin/python（留空则用软件自己安装的环境）')}
          onChange={(e) => setPython(e.target.value)}
          data-field="python"
        />
        <Button icon={<FolderOpenOutlined />} onClick={() => void pick()} />
        <Button
          type="primary"
          {...typing.button}
          onClick={() => void typing.settled().then(() => save({ python: storedText(latest.current) }))}
          data-action="save-python"
        >
          {uiText('保存')}
        </Button>
      </Space.Compact>
      {status && !status.managed && (
        <Alert
          type="info"
          style={{ marginTop: 10 }}
          message={uiText('正在使用你指定的 Python 环境。清空后保存可改回软件自己管理的环境。')}
        />
      )}
    </div>
  );
}

function LanguageCard() {
  const sys = languageInfo(detectLanguage()).label;
  return (
    <div className="card" data-card="language" style={{ marginTop: 16 }}>
      <div style={{ fontSize: 15, fontWeight: 600, marginBottom: 8 }}>
        {/* The English word stays beside the translation, for whoever cannot read the current language. */}
        {uiText('语言') === 'Language' ? 'Language' : `${uiText('语言')} / Language`}
      </div>
      <Select
        style={{ width: 260 }}
        value={languageChoice()}
        options={[
          { value: 'auto', label: uiText('跟随系统（{sys}）', { sys }) },
          ...LANGUAGES.map((l) => ({ value: l.code, label: l.label })),
        ]}
        onChange={(v) => {
          setLanguageChoice(v);
          reloadPage();
        }}
      />
      <div className="dim" style={{ fontSize: 12, marginTop: 8 }}>
        {uiText('译文由 AI 翻译，可能有不准确的地方，欢迎通过右上角「反馈」告诉我们。')}
      </div>
    </div>
  );
}

function AppearanceCard() {
  return (
    <div className="card" data-card="appearance" style={{ marginTop: 16 }}>
      <div style={{ fontSize: 15, fontWeight: 600, marginBottom: 8 }}>{uiText('外观')}</div>
      <Radio.Group
        optionType="button"
        value={themeChoice()}
        options={[
          { value: 'auto', label: uiText('跟随系统') },
          { value: 'light', label: uiText('浅色') },
          { value: 'dark', label: uiText('深色') },
        ]}
        onChange={(e) => {
          setThemeChoice(e.target.value as ThemeChoice);
          reloadPage();
        }}
      />
    </div>
  );
}

export default function SettingsPage() {
  const { message } = AntApp.useApp();
  const [status, setStatus] = useState<EnvStatus | null>(null);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [python, setPython] = useState('');
  const [envRoot, setEnvRoot] = useState('');
  const [chosen, setChosen] = useState<string | null>(null);
  const statusRef = useRef<EnvStatus | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const refresh = useCallback(
    async (check: boolean) => {
      setChecking(true);
      try {
        const s = await api.envStatus(check);
        if (!alive.current) return;
        statusRef.current = s;
        setStatus(s);
        setPython(s.settings?.python ?? '');
        setEnvRoot(s.settings?.envRoot ?? '');
        setInstalling(Boolean(s.installing));
      } catch (e) {
        message.error(errorText(e));
      } finally {
        if (alive.current) setChecking(false);
      }
    },
    [message],
  );

  const save = useCallback(
    async (patch: Partial<Settings>) => {
      if (!statusRef.current) return;
      try {
        // Patched onto the settings as stored now, not as last shown: a sign-in may have stored a
        // key since.
        const fresh = await api.envStatus(false);
        await api.saveSettings(withPatch(fresh.settings ?? EMPTY_SETTINGS, patch));
      } catch (e) {
        message.error(errorText(e));
        return;
      }
      await refresh(true);
    },
    [message, refresh],
  );

  useEffect(() => {
    void refresh(false);
  }, [refresh]);

  const cardProps: CardProps = {
    status,
    checking,
    installing,
    setInstalling,
    refresh,
    save,
    envRoot,
    setEnvRoot,
    chosen,
    setChosen,
  };

  return (
    <div className="page" data-page="settings" style={{ maxWidth: 1000 }}>
      <h1>{uiText('设置')}</h1>
      <div className="desc">{uiText('训练环境和下载源。标注、导入导出不需要训练环境。')}</div>
      <EnvCard {...cardProps} />
      <SourceCard {...cardProps} />
      <PlatformCard status={status} refresh={refresh} />
      <PythonCard status={status} python={python} setPython={setPython} save={save} />
      <LanguageCard />
      <AppearanceCard />
      <UpdateCard />
    </div>
  );
}
