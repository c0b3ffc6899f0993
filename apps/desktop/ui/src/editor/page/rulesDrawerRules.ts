// The rules drawer's logic apart from its layout.
import type { AiRules, ChatReply, Predictions, RuleClass } from '../../types';

export interface ChatEntry {
  role: 'user' | 'assistant';
  content: string;
  imageId?: number | null;
  suggestion?: ChatReply['rules'];
  preview?: Predictions | null;
  previewImageId?: number | null;
}

export function rulesDirty(saved: AiRules | null, edited: AiRules | null): boolean {
  return saved != null && edited != null && JSON.stringify(saved) !== JSON.stringify(edited);
}

// What the chat sends: every message as {role, content, imageId}; the assistant's carry no image.
export function chatArgs(list: readonly ChatEntry[]) {
  return list.map((m) => ({
    role: m.role,
    content: m.content,
    imageId: m.role === 'user' ? (m.imageId ?? null) : null,
  }));
}

// A suggestion applied to the saved rules (not the form): its instructions when it has them, and
// its descriptions for the classes it names.
export function adoptedRules(
  saved: AiRules,
  suggestion: NonNullable<ChatReply['rules']>,
): { instructions: string; classes: RuleClass[] } {
  const proposed = new Map(suggestion.classes.map((c) => [c.name, c.description]));
  return {
    instructions: suggestion.instructions ?? saved.instructions,
    classes: saved.classes.map((c) => (proposed.has(c.name) ? { ...c, description: proposed.get(c.name)! } : c)),
  };
}
