import TeamPage from './TeamPage';
import type { ComponentType } from 'react';
import { uiText } from '../i18n';
import type { PageId } from '../store';
import type { ProjectInfo } from '../types';
import ProjectsHome from './ProjectsHome';
import EditorPage from './EditorPage';
import DataPage from './DataPage';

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

export interface ProjectPageProps {
  project: ProjectInfo;
}

function placeholder(page: PageId): ComponentType<ProjectPageProps> {
  const Page = () => (
    <div className="page" data-page={page}>
      <h1>{uiText(PAGE_TITLES[page])}</h1>
    </div>
  );
  Page.displayName = `Page_${page}`;
  return Page;
}

export const SettingsPage: ComponentType = placeholder('settings') as ComponentType;

export const PROJECT_PAGES: Record<Exclude<PageId, 'home' | 'settings'>, ComponentType<ProjectPageProps>> = {
  data: DataPage,
  annotate: EditorPage,
  health: placeholder('health'),
  train: TrainPage,
  eval: placeholder('eval'),
  deploy: placeholder('deploy'),
  team: TeamPage,
};

export { ProjectsHome };
import TrainPage from './TrainPage';
