import { useCallback, useEffect, useRef, useState } from 'react';
import { App as AntApp } from 'antd';
import { TeamOutlined } from '@ant-design/icons';
import { api } from '../api';
import { uiText } from '../i18n';
import { errorText, listen, type Unlisten } from '../transport';
import type { ActivityRow, Member, MemberStats, PresenceEntry } from '../types';
import type { ProjectPageProps } from './index';
import { ActivityCard, AssignCard, MembersCard, StatsCard } from './team/TeamCards';
import { PERIOD_END, periodStart, type Period } from './team/teamRules';

// A burst of collaboration events causes one reload, this long after the last of them.
export const EVENT_REFRESH_DELAY_MS = 1500;

export default function TeamPage({ project }: ProjectPageProps) {
  const { message } = AntApp.useApp();
  const [members, setMembers] = useState<Member[]>([]);
  const [stats, setStats] = useState<MemberStats[]>([]);
  const [activity, setActivity] = useState<ActivityRow[]>([]);
  const [period, setPeriod] = useState<Period>('today');
  const [from, setFrom] = useState(() => periodStart('today'));
  const [withSaves, setWithSaves] = useState(false);
  const [online] = useState(() => new Map<number, PresenceEntry>());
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

  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    let off: Unlisten | null = null;
    let alive = true;
    listen<{ kind?: string }>('share-event', (ev) => {
      if (ev.payload?.kind === 'lock') return;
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
      <MembersCard members={members} online={online} refresh={refresh} />
      <AssignCard members={members} refresh={refresh} />
      <StatsCard project={project} stats={stats} period={period} from={from} onPeriod={choosePeriod} />
      <ActivityCard activity={activity} withSaves={withSaves} onWithSaves={setWithSaves} />
    </div>
  );
}
