import { useEffect, useRef, useState } from 'react';
import { Alert, App as AntApp, Button, Input, Modal, Spin, Switch, Tag, Typography } from 'antd';
import { LoginOutlined } from '@ant-design/icons';
import { api } from '../api';
import { uiText } from '../i18n';
import { platformEnabled, setPlatformEnabled } from '../platform';
import { errorText } from '../transport';
import type { AiModel, DeviceLogin, EnvStatus, Settings } from '../types';
import {
  plainPlatformAddress,
  platformModelTags,
  pollDeviceLogin,
  quotaRemaining,
  readAccount,
  type PlatformAccount,
} from './platformRules';
import { storedText } from './settingsRules';
import { useTypingGuard } from '../typingGuard';

type Connection =
  | { state: 'unset' }
  | { state: 'testing' }
  | { state: 'ok'; models: AiModel[]; at: number }
  | { state: 'error'; text: string; at: number };

interface Props {
  status: EnvStatus | null;
  refresh: (check: boolean) => Promise<void>;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const timeText = (at: number) => new Date(at).toLocaleTimeString();

function PlainAddressWarning() {
  return (
    <Alert
      type="warning"
      showIcon
      data-testid="platform-plain-warning"
      message={uiText('平台地址没有加密（http://），API Key 和图片会明文经过网络，建议用 https:// 地址。')}
    />
  );
}

export default function PlatformCard({ status, refresh }: Props) {
  const { message, modal } = AntApp.useApp();
  const [enabled, setEnabled] = useState(platformEnabled);
  const [connection, setConnection] = useState<Connection | null>(null);
  const [account, setAccount] = useState<PlatformAccount | null>(null);
  const [advanced, setAdvanced] = useState(false);
  const [login, setLogin] = useState<DeviceLogin | null>(null);
  const [saving, setSaving] = useState(false);
  const [url, setUrl] = useState('');
  const [key, setKey] = useState('');
  const typing = useTypingGuard();
  // The texts as last drawn, read once the keys have stopped: the click's own copies may be older.
  const typed = useRef({ url, key });
  typed.current = { url, key };

  const attempt = useRef(0);
  const checked = useRef(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const check = async (): Promise<boolean> => {
    setConnection({ state: 'testing' });
    try {
      const models = await api.aiModels();
      if (alive.current) setConnection({ state: 'ok', models, at: Date.now() });
      api.vyAccount().then(
        (a) => alive.current && setAccount(readAccount(a)),
        () => alive.current && setAccount(null),
      );
      return true;
    } catch (e) {
      if (alive.current) setConnection({ state: 'error', text: errorText(e), at: Date.now() });
      return false;
    }
  };

  useEffect(() => {
    if (!status) return;
    setUrl(status.settings?.aiUrl ?? '');
    setKey(status.settings?.aiKey ?? '');
    if (checked.current) return;
    checked.current = true;
    if ((status.settings?.aiKey ?? '').trim()) void check();
    else setConnection({ state: 'unset' });
  }, [status]); // the check runs on the first status only; later ones refill the fields

  const settingsWith = (patch: Partial<Settings>): Settings => ({ ...(status?.settings as Settings), ...patch });

  const startLogin = async () => {
    if (!status) return;
    const mine = ++attempt.current;
    const current = () => attempt.current === mine;
    try {
      await typing.settled();
      const address = storedText(typed.current.url);
      if (address !== (status.settings?.aiUrl ?? null)) {
        await api.saveSettings(settingsWith({ aiUrl: address }));
      }
      const start = await api.vyLoginStart();
      if (!current()) return;
      setLogin({
        deviceCode: start.deviceCode,
        userCode: start.userCode,
        verifyUrl: start.verifyUrl,
        expiresIn: start.expiresIn,
        interval: start.interval,
      });
      const ok = await pollDeviceLogin(start, { poll: api.vyLoginPoll, sleep, now: Date.now, current });
      if (!ok) return;
      setLogin(null);
      await refresh(false);
      await check();
      const name = typeof ok.account?.name === 'string' ? ok.account.name : '';
      message.success(name ? uiText('已登录澄眺 AI：{name}', { name }) : uiText('已登录澄眺 AI'));
    } catch (e) {
      if (!current()) return;
      setLogin(null);
      message.error(errorText(e));
    }
  };

  const cancelLogin = () => {
    attempt.current++;
    setLogin(null);
  };

  const signOut = () => {
    modal.confirm({
      title: uiText('退出澄眺 AI 账号？'),
      content: uiText(
        '这台电脑上的 Key 会被删除（登录时自动创建的 Key 也会在平台上吊销）。澄眺 AI 相关功能要重新登录才能用。',
      ),
      okText: uiText('退出'),
      cancelText: uiText('取消'),
      onOk: async () => {
        try {
          await api.vyLogout();
          await refresh(false);
          setAccount(null);
          setConnection({ state: 'unset' });
        } catch (e) {
          message.error(errorText(e));
        }
      },
    });
  };

  const saveAndTest = async () => {
    if (!status) return;
    setSaving(true);
    try {
      await typing.settled();
      const k = storedText(typed.current.key);
      await api.saveSettings(settingsWith({ aiUrl: storedText(typed.current.url), aiKey: k }));
      await refresh(false);
      if (k) {
        if (await check()) message.success(uiText('澄眺 AI 连接成功'));
        else message.error(uiText('澄眺 AI 连接失败，原因见下方'));
      } else {
        setConnection({ state: 'unset' });
        setAccount(null);
        message.success(uiText('已保存（没有填 API Key）'));
      }
    } catch (e) {
      message.error(errorText(e));
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const storedPlain = plainPlatformAddress(status?.settings?.aiUrl);
  const ok = connection?.state === 'ok' ? connection : null;

  return (
    <div className="card" data-card="platform" style={{ marginBottom: 16 }}>
      <div className="row" style={{ justifyContent: 'space-between', marginBottom: enabled ? 8 : 0 }}>
        <div style={{ fontSize: 15, fontWeight: 600 }}>{uiText('澄眺 AI')}</div>
        <Switch
          checked={enabled}
          data-field="platform-enabled"
          onChange={(on) => {
            setPlatformEnabled(on);
            setEnabled(on);
          }}
        />
      </div>
      {!enabled ? (
        <div className="dim" style={{ fontSize: 12 }}>
          {uiText(
            '澄眺 AI 是国内的 AI 识别平台（自动标注、上传模型、拉取告警图片、官方中转）。打开后，标注、数据、部署、协作页会出现相关功能。',
          )}
        </div>
      ) : (
        <>
          <div className="muted" style={{ marginBottom: 8 }}>
            {uiText(
              '登录澄眺 AI 账号后可以：标注页用澄眺 AI 自动标注（专用模型批量标注很快，也可以用大模型或按项目类别识别）、和 AI 聊识别规则；部署页把模型上传到澄眺平台；数据页拉取平台的告警图片；协作用「澄眺官方中转」让外网成员连进来。识别、聊天会消耗账号的额度。',
            )}
          </div>
          <div style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
            {ok ? (
              <Alert
                type="success"
                showIcon
                data-testid="platform-ok"
                message={
                  <span>
                    {account?.name ? (
                      <>
                        {uiText('已登录')} <b data-field="account-name">{account.name}</b>
                      </>
                    ) : (
                      uiText('已登录，可以使用')
                    )}
                    {account?.plan && (
                      <Tag style={{ marginLeft: 8 }} data-field="plan">
                        {account.plan}
                      </Tag>
                    )}
                    <span className="dim" style={{ fontSize: 12, marginLeft: 8 }}>
                      {uiText('{time} 检查', { time: timeText(ok.at) })}
                    </span>
                  </span>
                }
                description={
                  <div>
                    {storedPlain && <PlainAddressWarning />}
                    {(account?.quota ?? []).length > 0 && (
                      <div className="row" style={{ gap: 16, flexWrap: 'wrap' }} data-field="quota">
                        {(account?.quota ?? []).map((q, i) => {
                          const r = quotaRemaining(q);
                          return (
                            <span key={i} data-quota={i}>
                              {uiText('{name}：剩', { name: q.name ?? '' })} <b>{r.left}</b>
                              {r.of} {q.unit ?? ''}
                              {q.expiresAt ? (
                                <span className="dim" style={{ fontSize: 12 }}>
                                  {uiText('（{date} 到期）', { date: new Date(q.expiresAt).toLocaleDateString() })}
                                </span>
                              ) : null}
                            </span>
                          );
                        })}
                      </div>
                    )}
                    {account?.plan === '未开通套餐' && (
                      <div style={{ color: 'var(--warn)' }} data-field="no-plan">
                        {uiText('账号还没有开通套餐，识别会失败，请先到澄眺 AI 开通。')}
                      </div>
                    )}
                    <div>{uiText('可用的识别方式（在标注页「AI 辅助 → 澄眺 AI」里选）：')}</div>
                    <div className="row" style={{ gap: 4, flexWrap: 'wrap' }} data-field="methods">
                      {platformModelTags(ok.models).map((m) => (
                        <Tag key={m.code} color={m.blue ? 'blue' : undefined}>
                          {m.name}
                        </Tag>
                      ))}
                    </div>
                    <div className="row" style={{ gap: 8, marginTop: 8 }}>
                      <Button size="small" onClick={() => void check()} data-action="platform-refresh">
                        {uiText('刷新')}
                      </Button>
                      <Button size="small" onClick={signOut} data-action="platform-logout">
                        {uiText('退出登录')}
                      </Button>
                    </div>
                  </div>
                }
              />
            ) : (
              <>
                {connection?.state === 'testing' && <Alert type="info" showIcon message={uiText('正在连接澄眺 AI…')} />}
                {connection?.state === 'error' && (
                  <Alert
                    type="error"
                    showIcon
                    data-testid="platform-error"
                    message={uiText('连接失败（{time} 检查）', { time: timeText(connection.at) })}
                    description={
                      <div>
                        <div>{connection.text}</div>
                        <div className="dim" style={{ fontSize: 12 }}>
                          {uiText(
                            '可以重新登录试试；手动填的 Key 要完整复制（vy_ 开头），在澄眺 AI 控制台里是启用状态，并且没有设置 IP 白名单',
                          )}
                        </div>
                      </div>
                    }
                  />
                )}
                <div className="row" style={{ gap: 8 }}>
                  <Button
                    type="primary"
                    icon={<LoginOutlined />}
                    loading={login !== null}
                    disabled={!status}
                    {...typing.button}
                    onClick={() => void startLogin()}
                    data-action="platform-login"
                  >
                    {uiText('登录澄眺 AI 账号')}
                  </Button>
                  <span className="dim" style={{ fontSize: 12 }}>
                    {uiText('在浏览器里登录澄眺、点「允许」，Key 自动带回来，不用复制粘贴')}
                  </span>
                </div>
              </>
            )}
            <Typography.Link
              style={{ fontSize: 12 }}
              onClick={() => setAdvanced((v) => !v)}
              data-action="platform-advanced"
            >
              {advanced ? uiText('收起') : uiText('高级：手动填 API Key、私有化部署的平台地址')}
            </Typography.Link>
            {advanced && (
              <>
                <Input
                  addonBefore={uiText('平台地址')}
                  value={url}
                  placeholder={uiText('留空使用澄眺公网平台（vistary.cn）；私有化部署请填自己的平台地址')}
                  onChange={(e) => setUrl(e.target.value)}
                  data-field="aiUrl"
                />
                {plainPlatformAddress(url) && <PlainAddressWarning />}
                <Input.Password
                  addonBefore="API Key"
                  value={key}
                  placeholder={uiText('vy_ 开头的一串字符，在澄眺 AI 控制台的「API Key」页创建')}
                  onChange={(e) => setKey(e.target.value)}
                  data-field="aiKey"
                />
                <div>
                  <Button
                    loading={saving}
                    disabled={!status}
                    {...typing.button}
                    onClick={() => void saveAndTest()}
                    data-action="platform-save"
                  >
                    {uiText('保存并测试连接')}
                  </Button>
                </div>
              </>
            )}
          </div>
        </>
      )}
      <Modal
        open={login !== null}
        width={460}
        title={uiText('登录澄眺 AI 账号')}
        onCancel={cancelLogin}
        destroyOnHidden
        footer={
          <Button onClick={cancelLogin} data-action="login-cancel">
            {uiText('取消')}
          </Button>
        }
      >
        {login && (
          <div style={{ textAlign: 'center' }} data-testid="login-dialog">
            <div>{uiText('已在浏览器里打开澄眺 AI，登录后点「允许」，这里会自动完成。')}</div>
            <div className="dim" style={{ fontSize: 12, marginTop: 12 }}>
              {uiText('确认码（网页上显示的要和这个一样）')}
            </div>
            <div style={{ fontSize: 28, fontWeight: 700, letterSpacing: 4 }} data-field="user-code">
              {login.userCode}
            </div>
            <div className="muted">
              <Spin size="small" /> {uiText('等待你在浏览器里确认…')}
            </div>
            <div style={{ fontSize: 12, marginTop: 14 }}>
              {uiText('浏览器没打开？')}
              <Typography.Link onClick={() => void api.openUrl(login.verifyUrl).catch(() => {})}>
                {uiText('重新打开')}
              </Typography.Link>
              {uiText('，或者复制地址：')}
              <Typography.Text copyable>{login.verifyUrl}</Typography.Text>
            </div>
            <div className="dim" style={{ fontSize: 12, marginTop: 8 }}>
              {uiText('网页上「允许」点不了？可能是 Key 数量满了，去澄眺控制台「API Key」页停用一个不用的 Key 再试。')}
            </div>
          </div>
        )}
      </Modal>
    </div>
  );
}
