import type { ProjectInfo } from '../types';

// What every page of an open project is given; its own file so the pages need not import the index.
export interface ProjectPageProps {
  project: ProjectInfo;
}
