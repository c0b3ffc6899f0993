// The collaborator's browser client: sign-in, the kept session, the live socket and one page, the editor.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Alert, App as AntApp, Button, Checkbox, Form, Input, Result, Spin, Tag, Tooltip } from 'antd';
import { LockOutlined, LogoutOutlined, UserOutlined } from '@ant-design/icons';
import { ROLE_NAMES, api, taskName } from './api';
import { uiText } from './i18n';
import { appStore, useAppStore } from './store';
import {
  clearSessionToken,
  connectLive,
  disconnectLive,
  errorText,
  listen,
  onSignedOut,
  saveSessionToken,
  sessionToken,
  type Unlisten,
} from './transport';
import type { HostOptions, Member, MemberStats, ShareInfo } from './types';
import EditorPage from './pages/EditorPage';
import {
  EXPIRED_MESSAGE,
  STATS_EVERY_MS,
  assignedCount,
  liveState,
  remoteReaction,
  shareInfoOf,
  splitAtPlaceholder,
  type LiveState,
  type RemoteView,
} from './remote/remoteRules';

interface Entry {
  member: Member;
  options: HostOptions;
}

function postLogout(token: string): void {
  try {
    // fire and forget: the page signs out whatever the host answers
    fetch('api/logout', { method: 'POST', headers: { Authorization: 'Bearer ' + token } }).catch(() => undefined);
  } catch {
    // no fetch at all: nothing to tell the host
  }
}

function LoginCard({
  info,
  busy,
  onSubmit,
}: {
  info: ShareInfo | null;
  busy: boolean;
  onSubmit: (v: LoginForm) => void;
}) {
  return (
    <div className="remote-login" data-testid="remote-login">
      <div style={{ fontSize: 20, marginBottom: 4 }}>
        <b>◆</b> {uiText('Tagloom 协作')}
      </div>
      <div className="muted" style={{ marginBottom: 20 }}>
        {info
          ? uiText('项目「{project}」· 发起人 {host}', { project: info.project, host: info.hostName })
          : uiText('连接发起人的 Tagloom…')}
      </div>
      <Form<LoginForm> layout="vertical" initialValues={{ remember: true }} onFinish={onSubmit}>
        <Form.Item
          name="name"
          label={uiText('名字')}
          rules={[{ required: true, message: uiText('请填名字') }]}
          extra={uiText('发起人给你设的名字')}
        >
          <Input prefix={<UserOutlined />} autoFocus data-testid="login-name" />
        </Form.Item>
        <Form.Item name="password" label={uiText('密码')} rules={[{ required: true, message: uiText('请填密码') }]}>
          <Input.Password prefix={<LockOutlined />} data-testid="login-password" />
        </Form.Item>
        <Form.Item name="remember" valuePropName="checked">
          <Checkbox>{uiText('记住登录（自己的电脑才勾）')}</Checkbox>
        </Form.Item>
        <Button type="primary" htmlType="submit" block loading={busy} data-testid="login-submit">
          {uiText('登录')}
        </Button>
      </Form>
      <div className="dim" style={{ fontSize: 12, marginTop: 16 }}>
        {uiText('没有账号或忘了密码，请联系发起人在 Tagloom 的「协作」页添加或重设。')}
      </div>
    </div>
  );
}

interface LoginForm {
  name: string;
  password: string;
  remember: boolean;
}

function TodayCount({ me, today }: { me: Member | null; today: MemberStats }) {
  const [before, after] = splitAtPlaceholder(uiText('今天提交 {n} 张'), 'n');
  return (
    <Tooltip
      title={uiText('分给我 {assigned} 张 · 今天被通过 {passed}、被打回 {rejected}', {
        assigned: assignedCount(me, today),
        passed: today.passed,
        rejected: today.rejected,
      })}
    >
      <span className="muted" style={{ fontSize: 12, marginRight: 12 }} data-testid="today-count">
        {before}
        {after != null && <b>{today.submitted}</b>}
        {after}
      </span>
    </Tooltip>
  );
}

export default function RemoteApp() {
  const { message } = AntApp.useApp();
  const [view, setView] = useState<RemoteView>('loading');
  const [info, setInfo] = useState<ShareInfo | null>(null);
  const [signingIn, setSigningIn] = useState(false);
  const [live, setLive] = useState<LiveState>('connected');
  const [today, setToday] = useState<MemberStats | null>(null);
  const project = useAppStore((s) => s.project);
  const me = useAppStore((s) => s.team.me);
  const viewRef = useRef(view);
  viewRef.current = view;

  const signOut = useCallback(
    (text?: string) => {
      postLogout(sessionToken());
      clearSessionToken();
      disconnectLive();
      const store = appStore.getState();
      store.setTeam({ me: null });
      store.setProject(null);
      setToday(null);
      setLive('connected');
      setView('login');
      if (text) message.warning(uiText(text));
    },
    [message],
  );

  // The mount and the workspace subscriptions run once per view, whatever the message API's identity.
  const signOutRef = useRef(signOut);
  signOutRef.current = signOut;

  const enter = useCallback(async (reply: Entry) => {
    const store = appStore.getState();
    store.setTeam({ remote: true, me: reply.member, options: reply.options });
    const p = await api.currentProject();
    if (p) store.setProject(p);
    store.setPage('annotate');
    connectLive();
    setView('app');
  }, []);

  useEffect(() => {
    let alive = true;
    api.shareInfo().then(
      (reply) => {
        const i = shareInfoOf(reply);
        if (!alive || !i) return;
        setInfo(i);
        document.title = uiText('{project} · Tagloom 协作', { project: i.project });
      },
      () => undefined,
    );
    onSignedOut(() => signOutRef.current(EXPIRED_MESSAGE));
    if (!sessionToken()) setView('login');
    else
      api.whoami().then(
        (w) => {
          if (!alive) return;
          enter(w).catch(() => {
            clearSessionToken();
            setView('login');
          });
        },
        () => {
          if (!alive) return;
          clearSessionToken();
          setView('login');
        },
      );
    return () => {
      alive = false;
      onSignedOut(null);
    };
  }, [enter]);

  useEffect(() => {
    if (view !== 'app') return;
    const offs: Unlisten[] = [];
    let alive = true;
    const keep = (p: Promise<Unlisten>) => p.then((u) => (alive ? offs.push(u) : u())).catch(() => undefined);
    keep(
      listen('share-event', ({ payload }) => {
        const team = appStore.getState().team;
        const r = remoteReaction(payload, team.me?.id ?? null, team.options);
        if (!r) return;
        if (r.kind === 'signOut') signOutRef.current(r.message);
        else if (r.kind === 'closed') {
          disconnectLive();
          setView('closed');
        } else appStore.getState().setTeam({ options: r.options });
      }),
    );
    keep(
      listen('live-status', ({ payload }) => {
        const s = liveState(payload);
        if (s) setLive(s);
      }),
    );
    const poll = () =>
      api.myStats().then(
        (s) => {
          if (alive && viewRef.current === 'app') setToday(s?.today ?? null);
        },
        () => undefined,
      );
    void poll();
    const timer = setInterval(poll, STATS_EVERY_MS);
    return () => {
      alive = false;
      clearInterval(timer);
      for (const u of offs) u();
    };
  }, [view]);

  const submit = async (v: LoginForm) => {
    setSigningIn(true);
    try {
      const reply = await api.login(v.name, v.password);
      saveSessionToken(reply.token, v.remember);
      await enter(reply);
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setSigningIn(false);
    }
  };

  if (view === 'loading')
    return (
      <div className="remote-center" style={{ minHeight: '100vh' }}>
        <Spin />
      </div>
    );
  if (view === 'closed')
    return (
      <div className="remote-center" style={{ minHeight: '100vh' }}>
        <Result
          status="info"
          title={uiText('发起人已经停止了协作')}
          subTitle={uiText('你的标注都已经保存在发起人那里。发起人重新开启后，刷新这个页面就能继续。')}
          extra={
            <Button type="primary" onClick={() => window.location.reload()}>
              {uiText('刷新')}
            </Button>
          }
        />
      </div>
    );
  if (view === 'login')
    return (
      <div className="remote-center" style={{ minHeight: '100vh' }}>
        <LoginCard info={info} busy={signingIn} onSubmit={(v) => void submit(v)} />
      </div>
    );

  return (
    <div className="app remote">
      <div className="top">
        <div className="logo">
          <b>◆</b> Tagloom
          <span className="dim" style={{ fontSize: 11, fontWeight: 'normal', marginLeft: 6 }}>
            {uiText('协作')}
          </span>
        </div>
        <div className="crumb">
          {project && (
            <>
              <strong>{project.name}</strong>
              <span className="dim"> · {taskName(project.task)}</span>
            </>
          )}
        </div>
        <div className="spacer" style={{ flex: 1 }} />
        {live !== 'connected' && (
          <Tag color="warning" style={{ marginRight: 8 }} data-testid="live-lost">
            {uiText('实时连接断开，正在重连…')}
          </Tag>
        )}
        {today && <TodayCount me={me} today={today} />}
        {me && (
          <span style={{ fontSize: 13, marginRight: 12 }} data-testid="remote-me">
            {me.name}
            <span className="dim"> · {ROLE_NAMES[me.role] ?? me.role}</span>
          </span>
        )}
        <Button size="small" icon={<LogoutOutlined />} onClick={() => signOut()}>
          {uiText('退出')}
        </Button>
      </div>
      <div className="remote-main">
        {project ? (
          <EditorPage project={project} />
        ) : (
          <Alert type="warning" showIcon style={{ margin: 24 }} message={uiText('读取项目失败，请刷新页面')} />
        )}
      </div>
    </div>
  );
}
