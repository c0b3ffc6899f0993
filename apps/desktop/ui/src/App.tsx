import { useEffect, useState, type ReactNode } from 'react';
import { App as AntApp, Button, Tooltip } from 'antd';
import {
  AimOutlined,
  BarChartOutlined,
  CodeSandboxOutlined,
  DeleteOutlined,
  FormOutlined,
  HeartOutlined,
  HomeOutlined,
  MessageOutlined,
  PictureOutlined,
  SettingOutlined,
  TeamOutlined,
} from '@ant-design/icons';
import html2canvas from 'html2canvas';
import { api, taskName } from './api';
import { uiText } from './i18n';
import { prefs } from './prefs';
import { appStore, takeReopenPage, useAppStore, type PageId } from './store';
import { listen, subscription } from './transport';
import type { ShareStatus, TrainEvent, UpdateInfo } from './types';
import { PAGE_TITLES, PROJECT_PAGES, ProjectsHome, SettingsPage } from './pages';
import FeedbackDialog from './dialogs/FeedbackDialog';
import UpdateDialog from './dialogs/UpdateDialog';
import WhatsNewDialog from './dialogs/WhatsNewDialog';

interface NavItem {
  key: PageId;
  label: string;
  icon: ReactNode;
  needsProject: boolean;
}

export const NAV_ITEMS: readonly NavItem[] = [
  { key: 'home', label: '项目', icon: <HomeOutlined />, needsProject: false },
  { key: 'data', label: '数据', icon: <PictureOutlined />, needsProject: true },
  { key: 'annotate', label: '标注', icon: <FormOutlined />, needsProject: true },
  { key: 'health', label: '体检', icon: <HeartOutlined />, needsProject: true },
  { key: 'train', label: '训练', icon: <BarChartOutlined />, needsProject: true },
  { key: 'eval', label: '评估', icon: <AimOutlined />, needsProject: true },
  { key: 'deploy', label: '部署', icon: <CodeSandboxOutlined />, needsProject: true },
  { key: 'team', label: '协作', icon: <TeamOutlined />, needsProject: true },
];

const SETTINGS_ITEM: NavItem = { key: 'settings', label: '设置', icon: <SettingOutlined />, needsProject: false };

export const UPDATE_CHECK_DELAY_MS = 3000;

async function takeScreenshot(): Promise<string | null> {
  try {
    const ratio = window.devicePixelRatio || 1;
    const canvas = await html2canvas(document.body, {
      scale: Math.min(1, ratio),
      useCORS: true,
      logging: false,
      backgroundColor: null,
    });
    return canvas.toDataURL('image/jpeg', 0.8);
  } catch {
    return null;
  }
}

export default function App() {
  const { notification } = AntApp.useApp();
  const project = useAppStore((s) => s.project);
  const page = useAppStore((s) => s.page);
  const shareRunning = useAppStore((s) => s.team.shareRunning);
  const setPage = useAppStore((s) => s.setPage);
  const [shooting, setShooting] = useState(false);
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  const [shot, setShot] = useState<string | null>(null);
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);

  useEffect(() => {
    const reopen = takeReopenPage();
    const settle = () => {
      if (reopen) appStore.getState().setPage(reopen);
    };
    const startPage = appStore.getState().page;
    api.currentProject().then((p) => {
      if (p) {
        // A page the user went to while the reply was on its way stays; only the start page gives
        // way to the project's data page.
        const now = appStore.getState().page;
        appStore.getState().setProject(p);
        if (now !== startPage) appStore.getState().setPage(now);
      }
      settle();
    }, settle);
  }, []);

  useEffect(() => {
    if (prefs.get('updateCheck', '1') !== '1') return;
    let alive = true;
    const timer = setTimeout(() => {
      api.checkUpdate().then(
        (info) => {
          if (!alive || !info || !info.newer) return;
          const today = new Date().toDateString();
          if (prefs.get('updateSkip', '') === info.latest) return;
          if (prefs.get('updateNotified', '') === today) return;
          prefs.set('updateNotified', today);
          const key = 'tagloom-update';
          notification.info({
            key,
            placement: 'bottomRight',
            duration: 0,
            message: uiText('Tagloom 有新版本 v{version}', { version: info.latest }),
            description: (
              <div>
                {uiText('当前是 v{version}。', { version: info.current })}
                {/* The notes start on a line of their own and keep their line breaks, as in Settings. */}
                {info.notes ? (
                  <div style={{ marginTop: 4, whiteSpace: 'pre-wrap' }} data-update="notes">
                    {info.notes}
                  </div>
                ) : null}
                <div style={{ display: 'flex', flexWrap: 'wrap', gap: 8, marginTop: 10 }}>
                  <Button
                    size="small"
                    type="primary"
                    onClick={() => {
                      notification.destroy(key);
                      setUpdateInfo(info);
                    }}
                  >
                    {uiText('立即更新')}
                  </Button>
                  <Button
                    size="small"
                    onClick={() => {
                      if (info.url) api.openUrl(info.url).catch(() => {});
                    }}
                  >
                    {uiText('去下载')}
                  </Button>
                  <Button
                    size="small"
                    onClick={() => {
                      prefs.set('updateSkip', info.latest);
                      notification.destroy(key);
                    }}
                  >
                    {uiText('这个版本不再提醒')}
                  </Button>
                </div>
              </div>
            ),
          });
        },
        () => {},
      );
    }, UPDATE_CHECK_DELAY_MS);
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [notification]);

  useEffect(
    () =>
      subscription(
        listen<TrainEvent>('train-event', ({ payload }) => {
          const ev = payload?.event;
          if (!ev || ev.type !== 'finished' || ev.status !== 'done') return;
          const key = 'train-done-' + payload.runId;
          const go = (to: PageId) => {
            notification.destroy(key);
            appStore.getState().setPage(to);
          };
          notification.success({
            key,
            placement: 'bottomRight',
            duration: 0,
            message: uiText('训练完成'),
            description: (
              <div style={{ display: 'flex', flexWrap: 'wrap', gap: 8, marginTop: 6 }}>
                <Button size="small" type="primary" onClick={() => go('eval')}>
                  {uiText('去评估')}
                </Button>
                <Button size="small" onClick={() => go('annotate')}>
                  {uiText('去预标注')}
                </Button>
                <Button size="small" onClick={() => go('train')}>
                  {uiText('看训练记录')}
                </Button>
              </div>
            ),
          });
        }),
      ),
    [notification],
  );

  const projectPath = project?.path ?? null;
  useEffect(() => {
    const setRunning = (running: unknown) => appStore.getState().setTeam({ shareRunning: running === true });
    api.shareStatus().then(
      (s) => setRunning(s?.running),
      () => {},
    );
    return subscription(listen<ShareStatus>('share-status', ({ payload }) => setRunning(payload?.running)));
  }, [projectPath]);

  const openFeedback = async () => {
    setShooting(true);
    const image = await takeScreenshot();
    setShooting(false);
    setShot(image);
    setFeedbackOpen(true);
  };

  const closeProject = () => {
    api.closeProject().then(
      () => appStore.getState().setProject(null),
      () => {},
    );
  };

  const navButton = (item: NavItem) => (
    <button
      key={item.key}
      type="button"
      data-nav={item.key}
      className={page === item.key ? 'on' : undefined}
      disabled={item.needsProject && !project}
      onClick={() => setPage(item.key)}
      style={item.key === 'team' ? { position: 'relative' } : undefined}
    >
      {item.icon}
      <span>{uiText(item.label)}</span>
      {item.key === 'team' && shareRunning ? (
        <span className="presence-dot" style={{ position: 'absolute', right: 22, top: 8 }} />
      ) : null}
    </button>
  );

  let body: ReactNode = null;
  if (page === 'home') body = <ProjectsHome />;
  else if (page === 'settings') body = <SettingsPage />;
  else if (project) {
    const Page = PROJECT_PAGES[page];
    body = <Page project={project} />;
  }

  return (
    <div className="app">
      <div className="top">
        <div className="logo">
          <b>◆</b> Tagloom
        </div>
        <div className="crumb">
          {project ? (
            <>
              {project.name}
              <span className="dim"> · {taskName(project.task)}</span>
              {' / '}
            </>
          ) : null}
          <strong>{uiText(PAGE_TITLES[page])}</strong>
        </div>
        <div className="spacer" />
        <Button
          size="small"
          icon={<MessageOutlined />}
          loading={shooting}
          style={{ marginRight: 8 }}
          onClick={openFeedback}
        >
          {uiText('反馈')}
        </Button>
        {project ? (
          <Tooltip title={project.path}>
            <Button size="small" icon={<DeleteOutlined />} onClick={closeProject}>
              {uiText('关闭项目')}
            </Button>
          </Tooltip>
        ) : null}
      </div>
      <nav className="nav">
        {NAV_ITEMS.map(navButton)}
        <div className="gap" />
        {navButton(SETTINGS_ITEM)}
      </nav>
      <main className="main">{body}</main>
      <FeedbackDialog open={feedbackOpen} shot={shot} onClose={() => setFeedbackOpen(false)} />
      <UpdateDialog info={updateInfo} open={updateInfo != null} onClose={() => setUpdateInfo(null)} />
      <WhatsNewDialog />
    </div>
  );
}
