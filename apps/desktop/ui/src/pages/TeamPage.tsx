import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { App as AntApp } from 'antd';
import { TeamOutlined } from '@ant-design/icons';
import { api } from '../api';
import { uiText } from '../i18n';
import { errorText, listen, type Unlisten } from '../transport';
import { appStore } from '../store';
import type { ActivityRow, Member, MemberStats, PresenceEntry, ShareOptions, ShareStatus } from '../types';
import type { ProjectPageProps } from './pageProps';
import { ActivityCard, AssignCard, MembersCard, StatsCard } from './team/TeamCards';
import { PERIOD_END, periodStart, type Period } from './team/teamRules';
import { ShareCard } from './team/ShareCard';
import { hasEnabledMember, onlineMap, runningOf, statusAfterNotice } from './team/shareRules';

// A burst of collaboration events causes one reload, this long after the last of them.
export const EVENT_REFRESH_DELAY_MS = 1500;

export default function TeamPage({ project }: ProjectPageProps) {
  const { message, modal } = AntApp.useApp();
  const [members, setMembers] = useState<Member[]>([]);
  const [stats, setStats] = useState<MemberStats[]>([]);
  const [activity, setActivity] = useState<ActivityRow[]>([]);
  const [period, setPeriod] = useState<Period>('today');
  const [from, setFrom] = useState(() => periodStart('today'));
  const [withSaves, setWithSaves] = useState(false);
  const [status, setStatus] = useState<ShareStatus | null>(null);
  const [options, setOptions] = useState<ShareOptions | null>(null);
  const [starting, setStarting] = useState(false);
  // The options as last drawn: a start reads them once the keys typed into them have arrived.
  const optionsNow = useRef(options);
  optionsNow.current = options;
  const online = useMemo<Map<number, PresenceEntry>>(() => onlineMap(status), [status]);
  const latest = useRef(0);

  const refresh = useCallback(async () => {
    const asked = ++latest.current;
    try {
      const [m, s, a] = await Promise.all([
        api.teamMembers(),
        api.teamStats(from, PERIOD_END),
        api.teamActivity(100, null, withSaves),
      ]);
      // An older reload that ends late must not overwrite a newer one.
      if (asked !== latest.current) return;
      setMembers(m);
      setStats(s);
      setActivity(a);
    } catch (e) {
      if (asked === latest.current) message.error(errorText(e));
    }
  }, [from, withSaves, message]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const loadStatus = useCallback(async () => {
    try {
      const s = await api.shareStatus();
      setStatus(s);
      setOptions((cur) => cur ?? s.options ?? null);
      appStore.getState().setTeam({ shareRunning: s.running });
    } catch (e) {
      message.error(errorText(e));
    }
  }, [message]);

  useEffect(() => {
    void loadStatus();
    let off: Unlisten | null = null;
    let alive = true;
    listen<ShareStatus>('share-status', ({ payload }) => {
      setStatus((cur) => statusAfterNotice(cur, payload));
      appStore.getState().setTeam({ shareRunning: runningOf(payload) });
    })
      .then((u) => {
        if (alive) off = u;
        else u();
      })
      .catch(() => {});
    return () => {
      alive = false;
      off?.();
    };
  }, [loadStatus]);

  const start = async () => {
    const options = optionsNow.current;
    if (!options) return;
    // Taken now: one message after the start says both that it runs and that nobody can sign in.
    const nobody = !hasEnabledMember(members);
    setStarting(true);
    try {
      const s = await api.shareStart(options);
      setStatus(s);
      if (s.options) setOptions(s.options);
      appStore.getState().setTeam({ shareRunning: true });
      if (nobody) message.warning(uiText('协作已开启，但还没有能登录的成员：在下面添加成员（给每个人设名字和密码）'));
      else message.success(uiText('协作已开启'));
    } catch (e) {
      message.error(errorText(e));
    } finally {
      setStarting(false);
    }
  };

  const stop = () => {
    modal.confirm({
      title: uiText('停止协作？'),
      content: uiText('成员会马上断开（已经保存的标注不受影响）。下次开启后他们刷新页面就能继续。'),
      okText: uiText('停止'),
      cancelText: uiText('取消'),
      okButtonProps: { danger: true },
      // Taking `close` keeps the dialog open until the stop went through; a failed stop leaves it open.
      onOk: (close: () => void) => {
        api.shareStop().then(
          () => {
            close();
            void loadStatus();
          },
          () => undefined,
        );
      },
    });
  };

  const liveChange = (flag: 'allowAi' | 'membersEditLabels' | 'watermark', on: boolean) => {
    if (!options) return;
    const next = { ...options, [flag]: on };
    setOptions(next);
    api.shareSaveOptions(next).catch((e) => message.error(errorText(e)));
  };

  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    let off: Unlisten | null = null;
    let alive = true;
    listen<{ kind?: string; online?: PresenceEntry[] }>('share-event', (ev) => {
      const p = ev.payload;
      if (p?.kind === 'presence' && Array.isArray(p.online)) {
        const list = p.online;
        setStatus((cur) => (cur ? { ...cur, online: list } : cur));
      }
      if (p?.kind === 'lock') return;
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        void refreshRef.current();
      }, EVENT_REFRESH_DELAY_MS);
    })
      .then((u) => {
        if (alive) off = u;
        else u();
      })
      .catch(() => {});
    return () => {
      alive = false;
      if (timer) clearTimeout(timer);
      off?.();
    };
  }, []);

  const choosePeriod = (p: Period) => {
    setPeriod(p);
    setFrom(periodStart(p));
  };

  if (!options || !status) return <div className="page" data-page="team" style={{ maxWidth: 1100 }} />;

  return (
    <div className="page" data-page="team" style={{ maxWidth: 1100 }}>
      <h1>
        <TeamOutlined /> {uiText('实时协作')}
      </h1>
      <div className="desc">
        {uiText(
          '几个人同时标同一个项目：你的电脑当主机，成员用浏览器打开地址、登录后就能标分给自己的图。一张图同一时间只有一个人能改，别人打开是只读，改动实时同步。',
        )}
      </div>
      <ShareCard
        status={status}
        options={options}
        onlineCount={online.size}
        starting={starting}
        onEdit={setOptions}
        onLiveChange={liveChange}
        onStart={() => void start()}
        onStop={stop}
      />
      <MembersCard members={members} online={online} refresh={refresh} />
      <AssignCard members={members} refresh={refresh} />
      <StatsCard project={project} stats={stats} period={period} from={from} onPeriod={choosePeriod} />
      <ActivityCard activity={activity} withSaves={withSaves} onWithSaves={setWithSaves} />
    </div>
  );
}
