import type { ComponentType } from 'react';
import type { PageId } from '../store';
import type { ProjectPageProps } from './pageProps';
import ProjectsHome from './ProjectsHome';
import EditorPage from './EditorPage';
import DataPage from './DataPage';
import HealthPage from './HealthPage';
import SettingsPage from './SettingsPage';
import TeamPage from './TeamPage';
import TrainPage from './TrainPage';
import EvalPage from './EvalPage';
import DeployPage from './DeployPage';

export const PAGE_TITLES: Record<PageId, string> = {
  home: '项目',
  data: '数据',
  annotate: '标注',
  health: '数据体检',
  train: '训练',
  eval: '评估',
  deploy: '部署',
  team: '实时协作',
  settings: '设置',
};

export { SettingsPage };

export const PROJECT_PAGES: Record<Exclude<PageId, 'home' | 'settings'>, ComponentType<ProjectPageProps>> = {
  data: DataPage,
  annotate: EditorPage,
  health: HealthPage,
  train: TrainPage,
  eval: EvalPage,
  deploy: DeployPage,
  team: TeamPage,
};

export { ProjectsHome };
