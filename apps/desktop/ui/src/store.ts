import { useSyncExternalStore } from 'react';
import { api } from './api';
import { browserMode } from './transport';
import type { HostOptions, Member, ProjectInfo } from './types';

export type PageId = 'home' | 'data' | 'annotate' | 'health' | 'train' | 'eval' | 'deploy' | 'team' | 'settings';

export interface Highlight {
  imageId: number;
  bbox: [number, number, number, number];
  text: string;
}

export interface WorkQueue {
  ids: number[];
  name: string;
}

export interface TeamState {
  remote: boolean;
  me: Member | null;
  options: HostOptions;
  shareRunning: boolean;
}

export interface AppState {
  project: ProjectInfo | null;
  page: PageId;
  focusImageId: number | null;
  highlight: Highlight | null;
  queue: WorkQueue | null;
  team: TeamState;
}

export interface AppActions {
  annotateImage(id: number, highlight?: Highlight | null): void;
  annotateQueue(ids: number[], name: string): void;
  clearQueue(): void;
  takeFocusImage(): number | null;
  setProject(project: ProjectInfo | null): void;
  setPage(page: PageId): void;
  setTeam(partial: Partial<TeamState>): void;
  refreshStats(): Promise<void>;
}

export type StoreValue = AppState & AppActions;

type Listener = () => void;

export function initialState(): AppState {
  return {
    project: null,
    page: 'home',
    focusImageId: null,
    highlight: null,
    queue: null,
    team: {
      remote: browserMode,
      me: null,
      options: { allowAi: true, watermark: false, membersEditLabels: true },
      shareRunning: false,
    },
  };
}

export function createAppStore(statsQuery: () => Promise<ProjectInfo['stats']> = api.projectStats) {
  const listeners = new Set<Listener>();
  let value: StoreValue;

  // Top-level fields are replaced, never merged; a new object tells subscribers something changed.
  const update = (fields: Partial<AppState>) => {
    value = { ...value, ...fields };
    for (const l of [...listeners]) l();
  };

  const actions: AppActions = {
    // "Open this image" always opens it: a held queue without the image no longer applies, and the
    // editor then falls back to all images.
    annotateImage: (id, highlight) =>
      update({
        focusImageId: id,
        page: 'annotate',
        highlight: highlight ?? null,
        queue: value.queue && value.queue.ids.includes(id) ? value.queue : null,
      }),
    annotateQueue: (ids, name) =>
      update({ queue: { ids, name }, focusImageId: null, highlight: null, page: 'annotate' }),
    clearQueue: () => update({ queue: null }),
    takeFocusImage: () => {
      const id = value.focusImageId;
      if (id != null) update({ focusImageId: null });
      return id;
    },
    setProject: (project) => update({ project, page: project ? 'data' : 'home', queue: null }),
    setPage: (page) => update({ page }),
    setTeam: (partial) => update({ team: { ...value.team, ...partial } }),
    refreshStats: async () => {
      const asked = value.project;
      if (!asked) return;
      const stats = await statsQuery();
      const now = value.project;
      if (now && now.path === asked.path) update({ project: { ...now, stats } });
    },
  };

  value = { ...initialState(), ...actions };

  return {
    getState: (): StoreValue => value,
    subscribe: (l: Listener) => {
      listeners.add(l);
      return () => {
        listeners.delete(l);
      };
    },
  };
}

export type AppStore = ReturnType<typeof createAppStore>;

export const appStore: AppStore = createAppStore();

// Re-renders only when the selected value is no longer the same value.
export function useAppStore<S>(selector: (s: StoreValue) => S): S {
  return useSyncExternalStore(appStore.subscribe, () => selector(appStore.getState()));
}

// A page to show again once the reload that follows a setting has started the window afresh.
const REOPEN_KEY = 'tloom.reopenPage';

export function reopenAfterReload(page: PageId): void {
  try {
    sessionStorage.setItem(REOPEN_KEY, page);
  } catch {
    // without session storage the window starts on its usual page
  }
}

export function takeReopenPage(): PageId | null {
  try {
    const page = sessionStorage.getItem(REOPEN_KEY);
    sessionStorage.removeItem(REOPEN_KEY);
    return page === 'settings' ? page : null;
  } catch {
    return null;
  }
}
