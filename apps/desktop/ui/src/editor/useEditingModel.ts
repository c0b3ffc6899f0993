// Holds the editing state for a page and carries out the effects each step asks for.
import { useCallback, useRef, useState } from 'react';
import { api } from '../api';
import { errorText } from '../transport';
import type { Annotation, ImageAnnotations, TaskType } from '../types';
import { createEditorState, editorStep, type EditorAction, type EditorState, type Effect } from './editing';

export interface EditingHandlers {
  message: (kind: 'warning' | 'info' | 'success' | 'error', text: string) => void;
  markDirty: () => void;
  next: () => void;
  clearSam?: () => void;
  clearAssist?: () => void;
}

export type LoadAnnotations = (imageId: number) => Promise<ImageAnnotations>;

export function useEditingModel(task: TaskType, handlers: EditingHandlers, pointCount = 0) {
  const [state, setState] = useState<EditorState>(() => createEditorState(task, pointCount));
  // Steps read the latest state, so several dispatches in one handler build on each other.
  const stateRef = useRef(state);
  const handlersRef = useRef(handlers);
  handlersRef.current = handlers;

  const run = useCallback((e: Effect) => {
    const h = handlersRef.current;
    switch (e.kind) {
      case 'warning':
      case 'info':
      case 'success':
        h.message(e.kind, e.text);
        break;
      case 'dirty':
        h.markDirty();
        break;
      case 'next':
        h.next();
        break;
      case 'clearSam':
        h.clearSam?.();
        break;
      case 'clearAssist':
        h.clearAssist?.();
        break;
    }
  }, []);

  const dispatch = useCallback(
    (action: EditorAction) => {
      const step = editorStep(stateRef.current, action);
      if (step.state !== stateRef.current) {
        stateRef.current = step.state;
        setState(step.state);
      }
      step.effects.forEach(run);
    },
    [run],
  );

  // `isCurrent` tells whether the image the copy is meant for is still open when the reply comes.
  const copyPrevious = useCallback(
    async (
      previousId: number,
      width: number,
      height: number,
      className: (id: number) => string,
      isCurrent: () => boolean,
      load: LoadAnnotations = api.loadAnnotations,
    ) => {
      let annotations: Annotation[];
      try {
        annotations = (await load(previousId)).annotations;
      } catch (e) {
        handlersRef.current.message('error', errorText(e));
        return;
      }
      if (!isCurrent()) return;
      dispatch({ type: 'copyPrevious', annotations, width, height, className });
    },
    [dispatch],
  );

  return { state, stateRef, dispatch, copyPrevious };
}
